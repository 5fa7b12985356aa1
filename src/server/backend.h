// The server's life cycle: the capability record, `initialize` with its scan of the workspace
// and of the installed dependencies, `shutdown`, the two notifications that analyse documents,
// and the pulled diagnostics.
#pragma once

#include <filesystem>

#include "server/handler.h"
#include "support/parallel.h"

namespace tarn::server {

// The capabilities announced in the reply to `initialize`.
Json server_capabilities();

// Sets the project root and analyses every .orm, then every .bri file below it. The root is
// taken literally (no wildcard in its name is interpreted), symbolic links to folders are
// not followed, and symbolic links to files outside the root are skipped with a warning.
// The files are read and analysed by up to `workers` threads at once; the log records and the
// stored states are those of one file after the other.
void scan_workspace(Analyzer& analyzer, const std::filesystem::path& root,
                    size_t workers = worker_count());

// Reads the dependencies of the project's tarn.json and analyses the sources of each one
// installed in the library root (taken as given, so a relative root is read from the current
// folder). Names and versions that would lead outside the library root are skipped, and so
// are symbolic links to files outside a dependency's source folder. Files are analysed as by
// scan_workspace.
void scan_dependencies(Analyzer& analyzer, const std::filesystem::path& project,
                       size_t workers = worker_count());

// Every method the server answers: the life cycle and document handlers here, the requests
// of the query handlers.
HandlerTable server_handlers();

}  // namespace tarn::server
