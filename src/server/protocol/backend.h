// The server's life cycle: the capability record, `initialize` with its scan of the workspace
// and of the installed dependencies, `shutdown`, the two notifications that analyse documents,
// and the pulled diagnostics.
#pragma once

#include "server/protocol/handler.h"

namespace tarn::server {

// Every method the server answers: the life cycle and document handlers here, the requests
// of the query handlers.
HandlerTable server_handlers();

}  // namespace tarn::server
