// The numbers the protocol gives its kinds and codes, all in one place. The analysis has kinds
// of its own; encode.h turns them into these.
#pragma once

namespace tarn::server {

// SymbolKind of the protocol.
namespace symbol_kind {
inline constexpr int Function = 12;
inline constexpr int Variable = 13;
inline constexpr int String = 15;
inline constexpr int Number = 16;
inline constexpr int Boolean = 17;
inline constexpr int Null = 21;
}  // namespace symbol_kind

// DiagnosticSeverity of the protocol.
namespace diagnostic_severity {
inline constexpr int Error = 1;
inline constexpr int Warning = 2;
}  // namespace diagnostic_severity

// CompletionItemKind of the protocol.
namespace completion_kind {
inline constexpr int Function = 3;
inline constexpr int Variable = 6;
inline constexpr int File = 17;
}  // namespace completion_kind

// TextDocumentSyncKind of the protocol: every change sends the whole text.
inline constexpr int kTextDocumentSyncFull = 1;

// The `type` of a window/logMessage notification.
enum class MessageType : int { Error = 1, Warning = 2, Info = 3, Log = 4 };

// JSON-RPC error codes this server answers with.
namespace rpc_error {
inline constexpr int ParseError = -32700;
inline constexpr int InvalidRequest = -32600;
inline constexpr int MethodNotFound = -32601;
inline constexpr int InvalidParams = -32602;
inline constexpr int InternalError = -32603;
inline constexpr int ServerNotInitialized = -32002;
}  // namespace rpc_error

}  // namespace tarn::server
