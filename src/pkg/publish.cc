/*
 * Builds and sends the registry requests that publish the current package and that remove one
 * version or a whole package. Publishing loads tarn.json, resolves the scope's registry and packs
 * the archive. It then wraps the archive, the manifest and README.md into one publish document and
 * PUTs it to publish_url. Unpublishing fetches the package document and either DELETEs the package
 * or PUTs the document back without the version, with the fetched revision in the request path.
 */
#include "pkg/publish.h"

#include <optional>
#include <string>

#include <fmt/core.h>

#include "pkg/archive.h"
#include "pkg/config.h"
#include "pkg/home.h"
#include "pkg/http.h"
#include "pkg/json.h"
#include "pkg/registry.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace tarn::pkg {
namespace {

constexpr std::string_view kTarget = "tarn_pkg::registry";

std::string readme_text() {
  std::string text;
  // A missing, unreadable or non-UTF-8 README.md yields an empty readme rather than an error.
  if (fs::read_file("README.md", text) || !valid_utf8(text)) return {};
  return text;
}

std::string escaped_scope(std::string_view scope) {
  std::string out;
  for (char c : scope) {
    // Example: "@acme/" becomes "@acme%2f", so the scope and the name form one path segment.
    if (c == '/') out += "%2f";
    else out += c;
  }
  return out;
}

// The upload to `url`. The scope's token never leaves the scope's registry, so a publish URL
// on another origin gets the token of the configured registry entry on that origin instead:
// the first with a token, in scope order. Without one the upload goes without credentials.
Expected<http::Request> publish_request(const RegistryEndpoint& endpoint, std::string url) {
  const std::optional<std::string> origin = http::url_origin(url);
  // A URL whose origin cannot be found, or that shares the scope registry's origin, uses the
  // scope's own endpoint.
  if (!origin || origin == http::url_origin(endpoint.registry)) return bearer_request(endpoint, "PUT", std::move(url));
  auto registries = load_registry_config();
  if (!registries) return std::move(registries).error();
  // Entries are tried in the iteration order of the loaded registry config, and the first match
  // wins.
  for (const auto& [scope, entry] : *registries) {
    if (!entry.token.empty() && http::url_origin(entry.registry) == origin) {
      return bearer_request(RegistryEndpoint{entry.registry, entry.token, entry.user}, "PUT", std::move(url));
    }
  }
  http::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  return request;
}

Status publish_steps(const Publish& args) {
  auto manifest = load_manifest();
  if (!manifest) return std::move(manifest).error();
  auto pkg_ref = parse_package_spec(manifest->name);
  if (!pkg_ref) return std::move(pkg_ref).error();
  auto endpoint = registry_for_scope(pkg_ref->scope);
  if (!endpoint) return std::move(endpoint).error();
  // An empty user in the scope's config means no login has been done, so nothing is packed or
  // sent.
  if (endpoint->user.empty()) return error_from_message("run 'tarn pkg login' first and then publish the package");

  auto packed = pack_package(pkg_ref->name, manifest->version);
  if (!packed) return std::move(packed).error();
  log::info(kTarget, "publishing to {} with tag latest and default access", endpoint->registry);

  // The archive bytes are read back from the packed file, so the checksum and the base64 data
  // cover exactly what was written.
  PackedArchive archive{packed->file_name, {}, packed->package_size};
  if (auto read = fs::read_file(packed->file_name, archive.bytes)) return wrap_io_error(read);
  auto document = publish_document(*manifest, *pkg_ref, endpoint->registry, archive, readme_text());
  if (!document) return std::move(document).error();

  auto prepared = publish_request(*endpoint, publish_url(*manifest, *pkg_ref, endpoint->registry));
  if (!prepared) return std::move(prepared).error();
  http::Request request = std::move(*prepared);
  // This assignment sets the whole header list. The authorization chosen by publish_request is a
  // separate field and stays as it is.
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.verify_tls = !args.skip_ssl;
  // The body carries the whole archive, so the upload is bounded by the low-speed limit
  // rather than by the deadline of ordinary JSON requests.
  request.json_deadline = false;
  auto with_body = http::with_json_body(std::move(request), *document);
  if (!with_body) return wrap_json_error(std::move(with_body).error().message);
  if (auto sent = http::send(*with_body); !sent) {
    return error_from_message(
        fmt::format("failed to publish '{}{}': {}", pkg_ref->scope, pkg_ref->name, sent.error().message));
  }
  log::info(kTarget, "successfully published {}{}@{}", pkg_ref->scope, pkg_ref->name, manifest->version);
  return Ok{};
}

}  // namespace

std::string publish_url(const Package& manifest, const PackageSpec& pkg_ref, const std::string& registry) {
  std::string base = registry;
  if (manifest.publish_config) {
    auto it = manifest.publish_config->find("registry");
    if (it != manifest.publish_config->end()) {
      base = it->second;
      // Only a publishConfig registry gets a slash added. For example, "base" with scope "@acme/"
      // and name "util" gives "base/@acme%2futil".
      if (base.empty() || base.back() != '/') base += '/';
    }
  }
  return base + escaped_scope(pkg_ref.scope) + pkg_ref.name;
}

Expected<nlohmann::json> publish_document(const Package& manifest, const PackageSpec& pkg_ref,
                                          const std::string& registry, const PackedArchive& archive,
                                          const std::string& readme) {
  auto version_document = manifest_to_json_value(manifest);
  if (!version_document) return std::move(version_document).error();
  std::string full_name = pkg_ref.full_name();
  nlohmann::json& version = *version_document;
  version["_id"] = full_name + "@" + manifest.version;
  // The manifest's author string is replaced by an object that holds it as name.
  version["author"] = {{"name", manifest.author}};
  version["readme"] = readme;
  version["dist"] = {{"shasum", sha1_hex(archive.bytes)},
                     {"tarball", registry + full_name + "/-/" + archive.file_name}};

  nlohmann::json document;
  document["_id"] = full_name;
  document["name"] = full_name;
  document["description"] = manifest.description;
  document["dist-tags"] = {{"latest", manifest.version}};
  document["versions"] = nlohmann::json::object({{manifest.version, std::move(version)}});
  // The attachment key is the scope joined to the archive file name. For example, "@acme/" and
  // "util-1.2.3.tgz" give "@acme/util-1.2.3.tgz".
  document["_attachments"] = nlohmann::json::object(
      {{pkg_ref.scope + archive.file_name,
        {{"content_type", "application/octet-stream"},
         {"data", base64_encode(archive.bytes)},
         {"length", archive.package_size}}}});
  return document;
}

nlohmann::json without_version(const nlohmann::json& package_document, const std::string& version) {
  nlohmann::json changed = package_document;
  // A document that is not an object comes back as it is. Otherwise versions loses the member, and
  // every string dist-tag equal to the version is erased.
  if (!changed.is_object()) return changed;
  if (changed.contains("versions") && changed["versions"].is_object()) changed["versions"].erase(version);
  // A missing dist-tags key is added as null, so the returned object always carries that key.
  if (!changed.contains("dist-tags")) changed["dist-tags"] = nullptr;
  nlohmann::json& tags = changed["dist-tags"];
  if (tags.is_object()) {
    for (auto it = tags.begin(); it != tags.end();) {
      // erase returns the next iterator, so the loop advances only when nothing was removed. For
      // example, tags latest and beta on 1.2.3 and old on 1.0.0 leave only old.
      if (it->is_string() && it->get<std::string>() == version) it = tags.erase(it);
      else ++it;
    }
  }
  return changed;
}

Status publish(const Publish& args) {
  // The existence check comes before any other step. Every later failure is logged with control
  // characters escaped and is still returned.
  if (!manifest_exists()) return report_failure("tarn_pkg", "tarn.json not found");
  auto result = publish_steps(args);
  if (!result) log::error(kTarget, "{}", escape_controls(result.error().message));
  return result;
}

Status unpublish(const Unpublish& args) {
  auto pkg_ref = parse_package_spec(args.package);
  if (!pkg_ref) return std::move(pkg_ref).error();
  auto endpoint = registry_for_scope(pkg_ref->scope);
  if (!endpoint) return std::move(endpoint).error();
  if (endpoint->user.empty()) return error_from_message("run 'tarn pkg login' first");

  std::string url = package_url(*endpoint, *pkg_ref);
  auto document = http::fetch_json(bearer_request(*endpoint, "GET", url));
  if (!document) return wrap_http_error(std::move(document).error().message);

  const nlohmann::json* versions = nullptr;
  if (document->is_object() && document->contains("versions") && (*document)["versions"].is_object()) {
    versions = &(*document)["versions"];
  }
  // Asking for a version the package lacks must not fall through to deleting the package.
  if (!pkg_ref->version.empty() && (versions == nullptr || !versions->contains(pkg_ref->version))) {
    return error_from_message(fmt::format("'{}{}@{}' not found", pkg_ref->scope, pkg_ref->name, pkg_ref->version));
  }
  auto revision_of = [](const nlohmann::json& doc) { return string_or_empty(doc, "_rev"); };

  // The whole package is deleted when no version was asked for or when the package has fewer than
  // two versions. So removing its only version removes the package.
  if (pkg_ref->version.empty() || versions == nullptr || versions->size() < 2) {
    log::info(kTarget, "unpublishing package '{}'", pkg_ref->name);
    auto sent = http::send(bearer_request(*endpoint, "DELETE", url + "/-rev/" + revision_of(*document)));
    if (!sent) return wrap_http_error(std::move(sent).error().message);
    log::info(kTarget, "successfully unpublished package '{}'", pkg_ref->name);
    return Ok{};
  }

  log::info(kTarget, "unpublishing package '{}@{}'", pkg_ref->name, pkg_ref->version);
  nlohmann::json changed = without_version(*document, pkg_ref->version);
  // The modified document keeps the fetched _rev, which goes into the path of the PUT.
  auto request = http::with_json_body(bearer_request(*endpoint, "PUT", url + "/-rev/" + revision_of(changed)), changed);
  if (!request) return wrap_json_error(std::move(request).error().message);
  if (auto sent = http::send(*request); !sent) return wrap_http_error(std::move(sent).error().message);
  log::info(kTarget, "successfully unpublished '{}@{}'", pkg_ref->name, pkg_ref->version);
  return Ok{};
}

}  // namespace tarn::pkg
