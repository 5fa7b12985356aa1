// The registry protocol: request URLs and headers, version documents, login and search.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/args.h"
#include "pkg/config.h"
#include "pkg/http.h"
#include "pkg/package_ref.h"
#include "support/error.h"
#include "support/sha1.h"

namespace tarn::pkg {

// The registry URL followed by the full package name, unescaped.
std::string package_url(const RegistryEndpoint& endpoint, const PackageSpec& pkg_ref);

// A request that carries "Bearer <token>" (also with an empty token), but only to the
// registry's own origin.
http::Request bearer_request(const RegistryEndpoint& endpoint, std::string method, std::string url);

// "Basic " and the base64 of "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// The version document of a package reference: from the version URL, falling back to the package
// document's `versions`; without a version, the one `dist-tags.latest` names (null when
// `versions` lacks it, an error when that document states another version).
Expected<nlohmann::json> fetch_version_document(std::string_view spec_text);

// What a version document says it is, checked before anything is written from it: the name
// must be a valid full package name and the version three numbers; when `requested` names
// a package (and a version), the document must be exactly that one.
struct VersionIdentity {
  PackageSpec pkg_ref;  // scope, name and version of the document
  std::string full_name() const { return pkg_ref.full_name(); }
};
Expected<VersionIdentity> version_identity(const nlohmann::json& document, const PackageSpec* requested);

// Reads one line without echo from the controlling terminal after writing `prompt` to it;
// the line ending is removed.
Expected<std::string> read_password(std::string_view prompt);

Status login(const Login& args);
Status search(const Search& args);

}  // namespace tarn::pkg
