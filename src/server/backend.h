// The server's life cycle: the capability record, `initialize` with its scan of the workspace
// and of the installed dependencies, `shutdown`, the two notifications that analyse documents,
// and the pulled diagnostics.
#pragma once

#include <filesystem>

#include "server/handler.h"

namespace tarn::server {

// Sets the project root and analyses every .orm, then every .bri file below it. The root is
// taken literally (no wildcard in its name is interpreted), symbolic links to folders are
// not followed, and symbolic links to files outside the root are skipped with a warning.
void scan_workspace(Analyzer& analyzer, const std::filesystem::path& root);

// Reads the dependencies of the project's tarn.json and analyses the sources of each one
// installed in the library root (taken as given, so a relative root is read from the current
// folder). Names and versions that would lead outside the library root are skipped, and so
// are symbolic links to files outside a dependency's source folder.
void scan_dependencies(Analyzer& analyzer, const std::filesystem::path& project);

// Every method the server answers: the life cycle and document handlers here, the requests
// of the query handlers.
HandlerTable server_handlers();

}  // namespace tarn::server
