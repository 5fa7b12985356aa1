/*
 * Runs the language server on standard input and output: one analyzer, reached through a server
 * context, answers requests through the handler table until serve returns, and how serving ended
 * becomes the exit status.
 */
#include "cli/server_command.h"

#include <unistd.h>

#include "cli/exit.h"
#include "server/analysis/analyzer.h"
#include "server/protocol/backend.h"
#include "server/protocol/handler.h"
#include "server/protocol/rpc.h"
#include "support/log.h"

namespace tarn::cli {

int start_language_server() {
  log::info("tarn_server::server", "starting ormel language server");
  server::Analyzer analyzer = server::analyzer_new();
  server::ServerContext context;
  // The context keeps only a pointer, so the analyzer must outlive serve; both live in this one
  // scope.
  context.analyzer = &analyzer;
  const server::HandlerTable handlers = server::server_handlers();
  const server::ServeEnd end = server::serve(context, handlers, STDIN_FILENO, STDOUT_FILENO);
  return end == server::ServeEnd::Finished ? 0 : kFailureStatus;
}

}  // namespace tarn::cli
