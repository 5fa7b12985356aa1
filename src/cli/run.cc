#include "cli/run.h"

#include "support/log.h"

namespace tarn::cli {

int main_entry(int /*argc*/, char** /*argv*/) {
  log::init_logger();
  log::info("tarn", "the command line is not built yet");
  return 0;
}

}  // namespace tarn::cli
