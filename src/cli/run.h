// Process entry and the main task: logger set-up, command-line parsing, dispatch.
#pragma once

namespace tarn::cli {

// Everything main does; returns the process's exit status.
int main_entry(int argc, char** argv);

}  // namespace tarn::cli
