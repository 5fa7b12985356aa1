// The registry client against a recording server: URLs, headers, bodies, credentials,
// failures, and what a registry's documents and archives may not do.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/config.h"
#include "pkg/download.h"
#include "pkg/http.h"
#include "pkg/install.h"
#include "pkg/package_ref.h"
#include "pkg/publish.h"
#include "pkg/registry.h"
#include "archive_fixture.h"
#include "pkg_harness.h"
#include "registry_peer.h"
#include "registry_server.h"

namespace tarn::pkg::testing {
namespace {

// A tool home and project folder of its own, with TARNPATH and the current directory set.
class RegistryClientTest : public ::testing::Test {
 protected:
  // Proxies are bypassed first so requests to the loopback recording servers are not routed
  // through a proxy named in the environment. TARNPATH points the tool home at the scratch folder,
  // and the working directory moves into the project folder so that tarn.json and archives written
  // by relative path land there.
  void SetUp() override {
    bypass_proxies();
    home_ = root_ / "home";
    project_ = root_ / "project";
    stdfs::create_directories(project_);
    ::setenv("TARNPATH", home_.c_str(), 1);
    // The old working directory is kept so TearDown can return to it before the scratch folder
    // holding the project is removed.
    previous_ = stdfs::current_path();
    stdfs::current_path(project_);
  }
  // TearDown runs before members are destroyed, so the directory is left before scratch_ goes
  // away.
  void TearDown() override {
    stdfs::current_path(previous_);
  }

  // Writes the registry URL for a scope, then the token and user through set_registry_field. An
  // empty token or user skips that field, which PublishNeedsAUser uses to leave a scope with no
  // credentials.
  void configure(const std::string& scope, const std::string& registry, const std::string& token = "tok",
                 const std::string& user = "ann") {
    ASSERT_TRUE(set_registry_field("registry", registry, scope));
    if (!token.empty()) {
      ASSERT_TRUE(set_registry_field("token", token, scope));
    }
    if (!user.empty()) {
      ASSERT_TRUE(set_registry_field("user", user, scope));
    }
  }

  // scratch_ is declared before root_ because members are initialised in declaration order, and
  // root_ reads scratch_.path() in its initialiser.
  ScratchDir scratch_{"tarn-registry"};
  stdfs::path root_ = scratch_.path();
  // Filled in by SetUp; previous_ holds the directory to restore in TearDown.
  stdfs::path home_, project_, previous_;
};

TEST(PackageSpecTest, ParsesAndRejects) {
  // Failing cases give only text and ok, so scope, name and version stay null and are never read
  // for them.
  struct Case {
    const char* text;
    bool ok;
    const char* scope;
    const char* name;
    const char* version;
  };
  // A scope keeps its trailing slash ("@acme/"). A version needs exactly three numeric parts:
  // leading zeros pass ("01.2.3"), while a missing part or a "-beta" suffix fails. Uppercase
  // letters, path segments and a second "@version" are rejected.
  const Case cases[] = {
      {"util", true, "", "util", ""},
      {"@acme/util@1.2.3", true, "@acme/", "util", "1.2.3"},
      {"util@01.2.3", true, "", "util", "01.2.3"},
      {"my-lib@10.20.30", true, "", "my-lib", "10.20.30"},
      {"Util", false},
      {"util@1.2", false},
      {"util@1.2.3-beta", false},
      {"@acme/", false},
      {"@acme/util/x", false},
      {"", false},
      {"@/util", false},
      {"util@", false},
      {"../util", false},
      {"@acme/../x", false},
      {"util@1.2.3@1.2.3", false},
  };
  for (const Case& c : cases) {
    auto pkg_ref = parse_package_spec(c.text);
    ASSERT_EQ(pkg_ref.ok(), c.ok) << c.text;
    if (!c.ok) {
      // Every rejection is expected to carry the same prefix followed by the input exactly as
      // given.
      EXPECT_EQ(pkg_ref.error().message, std::string("failed to parse package name - ") + c.text);
      continue;
    }
    EXPECT_EQ(pkg_ref->scope, c.scope) << c.text;
    EXPECT_EQ(pkg_ref->name, c.name) << c.text;
    EXPECT_EQ(pkg_ref->version, c.version) << c.text;
  }
}

TEST(VersionOrderTest, ComparesNumerically) {
  // Parts compare as numbers, so 10 beats 4 even though "1.10.0" sorts before "1.4.0" as text.
  EXPECT_TRUE(is_newer_version("1.10.0", "1.4.0"));
  EXPECT_FALSE(is_newer_version("1.3.9", "1.4.0"));
  EXPECT_FALSE(is_newer_version("1.4.0", "1.4.0"));
  EXPECT_TRUE(is_newer_version("2.0.0", "1.99.99"));
  // A leading plus sign is accepted and ignored.
  EXPECT_TRUE(is_newer_version("+2.0.0", "1.0.0"));
  EXPECT_FALSE(is_newer_version("1.x.0", "1.0.0"));  // x counts as 0
  // The shorter version loses here: "1.0.1" counts as newer than "1.0".
  EXPECT_TRUE(is_newer_version("1.0.1", "1.0"));
}

TEST(UrlOriginTest, SchemeHostAndPortDecide) {
  // The host is lowercased and the default port is filled in, 80 for http, so the origin carries
  // no path.
  EXPECT_EQ(http::url_origin("http://Example.com/a"), "http://example.com:80");
  // An explicit 443 equals the implied https port, and the paths differ without changing the
  // origin.
  EXPECT_EQ(http::url_origin("https://example.com:443/x"), http::url_origin("https://example.com/y"));
  EXPECT_NE(http::url_origin("http://example.com/"), http::url_origin("https://example.com/"));
  EXPECT_NE(http::url_origin("http://127.0.0.1:1/"), http::url_origin("http://127.0.0.1:2/"));
  // Text that does not parse as a URL gives nullopt rather than an empty origin.
  EXPECT_EQ(http::url_origin("not a url"), std::nullopt);
}

TEST(UnpublishDocumentTest, DropsTheVersionAndItsTags) {
  nlohmann::json document = {{"_rev", "3-x"},
                             {"name", "util"},
                             {"versions", {{"1.0.0", {{"v", 1}}}, {"1.1.0", {{"v", 2}}}}},
                             {"dist-tags", {{"latest", "1.1.0"}, {"beta", "1.1.0"}, {"old", "1.0.0"}}}};
  // Removing 1.1.0 also drops every tag pointing at it, here both "latest" and "beta". "old"
  // stays, and _rev is kept unchanged because the unpublish PUT is addressed by it.
  nlohmann::json changed = without_version(document, "1.1.0");
  EXPECT_EQ(changed["versions"], (nlohmann::json{{"1.0.0", {{"v", 1}}}}));
  EXPECT_EQ(changed["dist-tags"], (nlohmann::json{{"old", "1.0.0"}}));
  EXPECT_EQ(changed["_rev"], "3-x");

  // With no dist-tags in the input, the test expects the result to hold a null dist-tags key
  // rather than no key at all.
  nlohmann::json without_tags = without_version({{"versions", {{"1.0.0", 1}, {"2.0.0", 2}}}}, "1.0.0");
  EXPECT_TRUE(without_tags.contains("dist-tags"));
  EXPECT_TRUE(without_tags["dist-tags"].is_null());
}

// The credential follows the request only while it stays on the registry's origin.
TEST_F(RegistryClientTest, AuthorizationStaysOnTheRegistryOrigin) {
  // elsewhere listens on a different port from registry, so url_origin tells the two apart.
  RecordingServer elsewhere([](const RecordedRequest&) { return Reply{200, R"({"ok":true})"}; });
  // /away redirects to the other origin, and /near redirects to a relative path on the same
  // origin.
  RecordingServer registry([&](const RecordedRequest& request) {
    if (request.target == "/away") return Reply{302, "", {{"Location", elsewhere.url() + "landed"}}};
    if (request.target == "/near") return Reply{307, "", {{"Location", "/final"}}};
    return Reply{200, R"({"ok":true})"};
  });
  configure("@default/", registry.url(), "secret-token");
  auto endpoint = registry_for_scope("@default/");
  ASSERT_TRUE(endpoint);

  // The three calls cover a cross-origin redirect, a same-origin redirect, and a request that
  // starts on the other origin, each built by bearer_request from the endpoint's token.
  ASSERT_TRUE(http::fetch_json(bearer_request(*endpoint, "GET", registry.url() + "away")));
  ASSERT_TRUE(http::fetch_json(bearer_request(*endpoint, "GET", registry.url() + "near")));
  ASSERT_TRUE(http::fetch_json(bearer_request(*endpoint, "GET", elsewhere.url() + "direct")));

  // The registry sees /away with the token, /near, then /final with the token again. elsewhere
  // sees /landed from the redirect and /direct, and neither carries the header.
  auto near = registry.requests();
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(near[1].target, "/near");
  EXPECT_EQ(near[2].target, "/final");
  EXPECT_EQ(near[2].header("authorization"), "Bearer secret-token");
  auto far = elsewhere.requests();
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0].target, "/landed");
  EXPECT_FALSE(far[0].has_header("authorization"));
  EXPECT_FALSE(far[1].has_header("authorization"));
}

TEST_F(RegistryClientTest, FailuresOfTheExchange) {
  RecordingServer server([](const RecordedRequest& request) {
    if (request.target == "/missing") return Reply{404, "{}"};
    // One byte over kMaxJsonBody, so the size limit is what makes this fetch fail.
    if (request.target == "/huge") return Reply{200, std::string(http::kMaxJsonBody + 1, ' ')};
    if (request.target == "/text") return Reply{200, "not json"};
    // Redirects to itself without end, so fetch_json must give up on its own.
    if (request.target == "/loop") return Reply{302, "", {{"Location", "/loop"}}};
    // The fourth Reply field asks the server to stall this reply.
    if (request.target == "/stall") return Reply{200, "", {}, true};
    return Reply{200, "{}"};
  });
  auto get = [&](const std::string& path) {
    http::Request request;
    request.url = server.url() + path;
    // A one-second low-speed window keeps the stall case short.
    request.low_speed_window = std::chrono::seconds(1);
    return http::fetch_json(request);
  };
  auto missing = get("missing");
  ASSERT_FALSE(missing);
  // A non-2xx status turns into an error naming the code.
  EXPECT_EQ(missing.error().message, "http status: 404");
  EXPECT_FALSE(get("huge"));
  EXPECT_FALSE(get("text"));
  EXPECT_FALSE(get("loop"));
  // A reply that stalls fails once the low-speed window has passed.
  EXPECT_FALSE(get("stall"));

  http::Request local_file;
  // A non-http scheme has to fail rather than return a local file's contents.
  local_file.url = "file:///etc/passwd";
  EXPECT_FALSE(http::fetch_json(local_file));
}

TEST_F(RegistryClientTest, VersionDocumentFallsBackToThePackageDocument) {
  nlohmann::json package = {{"name", "util"},
                            {"versions", {{"1.2.3", {{"name", "util"}, {"version", "1.2.3"}}}}},
                            {"dist-tags", {{"latest", "9.9.9"}}}};
  // The server has the whole package document at /util but no per-version document, so every
  // version lookup has to fall back to it.
  RecordingServer server([&](const RecordedRequest& request) {
    if (request.target == "/util") return Reply{200, package.dump()};
    if (request.target == "/@acme/bare") return Reply{200, R"({"versions":{}})"};
    return Reply{404, "{}"};
  });
  configure("@default/", server.url());

  // The client first asks for /util/1.2.3, gets a 404, then fetches /util and picks
  // versions["1.2.3"].
  auto found = fetch_version_document("util@1.2.3");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ((*found)["version"], "1.2.3");
  auto absent = fetch_version_document("util@1.2.4");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "'util@1.2.4' not found");
  // Without a version the client follows dist-tags.latest to 9.9.9. That version has no entry, and
  // the result is success holding null rather than an error.
  auto latest_missing = fetch_version_document("util");
  ASSERT_TRUE(latest_missing);
  EXPECT_TRUE(latest_missing->is_null());
  // A package with no dist-tags at all is an error.
  auto no_tags = fetch_version_document("@acme/bare");
  ASSERT_FALSE(no_tags);
  EXPECT_EQ(no_tags.error().message, "no latest version found");

  auto requests = server.requests();
  // Only the first two requests and the last one are pinned, because the number of requests in
  // between is left open.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/util/1.2.3");
  EXPECT_EQ(requests[1].target, "/util");
  EXPECT_EQ(requests.back().target, "/@acme/bare");
  // Version document requests carry the scope's token.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
}

TEST_F(RegistryClientTest, SearchQueryIsEncodedAndSentWithoutCredentials) {
  RecordingServer server([](const RecordedRequest&) {
    // The description has 25 characters, and the keywords mix strings with the number 1.
    return Reply{200, R"({"objects":[{"package":{"name":"util","description":"abcdefghijklmnopqrstuvwxy",
      "keywords":["a",1,"b"],"dist-tags":{"latest":"1.0.0"}}}]})"};
  });
  configure("@default/", server.url());
  ::testing::internal::CaptureStderr();
  // The query is percent-encoded (space to %20, & to %26, = to %3D), so it stays a single text
  // parameter.
  ASSERT_TRUE(search(Search{"a b&c=d", "@default/"}));
  std::string log = strip_timestamps(::testing::internal::GetCapturedStderr());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/-/v1/search?text=a%20b%26c%3Dd");
  // Search goes out without credentials, unlike document fetches.
  EXPECT_FALSE(requests[0].has_header("authorization"));
  // Each column is 20 characters wide and ends in " | ", so the 25-character description is cut to
  // "abcdefghijklmnopqrst". The numeric keyword is left out, which leaves "a b".
  EXPECT_NE(log.find("NAME                 | DESCRIPTION          | AUTHOR               | DATE       | "
                     "VERSION    | KEYWORDS  "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("util                 | abcdefghijklmnopqrst |                      |            | "
                     "1.0.0      | a b       "),
            std::string::npos)
      << log;
}

TEST_F(RegistryClientTest, UnpublishSendsTheChangedDocumentOrNothing) {
  nlohmann::json document = {{"_rev", "7-abc"},
                             {"name", "util"},
                             {"extra", {{"kept", true}}},
                             {"versions", {{"1.0.0", {{"version", "1.0.0"}}}, {"1.1.0", {{"version", "1.1.0"}}}}},
                             {"dist-tags", {{"latest", "1.1.0"}}}};
  RecordingServer server([&](const RecordedRequest& request) {
    // Every GET returns the full document, whatever the target.
    if (request.method == "GET") return Reply{200, document.dump()};
    return Reply{201, "{}"};
  });
  configure("@default/", server.url());

  // When the version is unknown, the client reads the document and stops without writing anything.
  auto absent = unpublish(Unpublish{"util@3.0.0"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "'util@3.0.0' not found");
  EXPECT_EQ(server.requests().size(), 1u);  // only the GET

  // After the GET (requests[1]), a PUT goes to /util/-rev/7-abc with the without_version document.
  // 1.1.0 was the only target of latest, so dist-tags ends up as an empty object, and extra is
  // kept.
  ASSERT_TRUE(unpublish(Unpublish{"util@1.1.0"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].target, "/util/-rev/7-abc");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[2].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[2].body, without_version(document, "1.1.0").dump());
  EXPECT_EQ(nlohmann::json::parse(requests[2].body)["dist-tags"], nlohmann::json::object());

  // With no version, the whole package is removed by a DELETE at the same revision path, with no
  // body.
  ASSERT_TRUE(unpublish(Unpublish{"util"}));
  requests = server.requests();
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.back().target, "/util/-rev/7-abc");
  EXPECT_TRUE(requests.back().body.empty());
}

TEST_F(RegistryClientTest, PublishDocumentAndRequest) {
  RecordingServer server([](const RecordedRequest&) { return Reply{201, "{}"}; });
  // The scope's registry is a .invalid host. The PUT is expected at the publishConfig registry in
  // tarn.json instead, which is the server URL plus "sub".
  configure("@acme/", "http://registry.invalid/base", "tok", "ann");
  write_whole("tarn.json", R"({"name":"@acme/util","version":"1.0.0","description":"d","author":"Ann",)"
                           R"("type":"ormel","dependencies":{},"publishConfig":{"registry":")" +
                               server.url() + R"(sub"}})");
  write_whole("src/main.orm", "x: 1\n");
  ASSERT_TRUE(publish(Publish{}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  // The scoped name's slash is sent encoded as lowercase %2f below the /sub base path.
  EXPECT_EQ(put.target, "/sub/@acme%2futil");
  EXPECT_EQ(put.header("accept"), "application/json");
  EXPECT_EQ(put.header("content-type"), "application/json");
  // The token belongs to the scope's registry, not to the publishConfig one.
  EXPECT_FALSE(put.has_header("authorization"));

  nlohmann::json body = nlohmann::json::parse(put.body);
  // publish leaves the archive in the project folder, named from the short name and the version.
  std::string archive = read_whole("util-1.0.0.tgz");
  EXPECT_EQ(body["_id"], "@acme/util");
  EXPECT_EQ(body["name"], "@acme/util");
  EXPECT_EQ(body["dist-tags"], (nlohmann::json{{"latest", "1.0.0"}}));
  // The attachment key uses the full scoped name, unlike the file on disk.
  const nlohmann::json& attachment = body["_attachments"]["@acme/util-1.0.0.tgz"];
  EXPECT_EQ(attachment["content_type"], "application/octet-stream");
  // data is the base64 of the archive bytes, and length is the raw byte count.
  EXPECT_EQ(attachment["data"], base64_encode(archive));
  EXPECT_EQ(attachment["length"], archive.size());
  const nlohmann::json& version = body["versions"]["1.0.0"];
  EXPECT_EQ(version["_id"], "@acme/util@1.0.0");
  // A plain author string is turned into an object with a name field.
  EXPECT_EQ(version["author"], (nlohmann::json{{"name", "Ann"}}));
  EXPECT_EQ(version["readme"], "");
  EXPECT_EQ(version["dist"]["shasum"], sha1_hex(archive));
  // The tarball URL is built from the scope's configured registry, not the publishConfig one, and
  // its file part uses the short name.
  EXPECT_EQ(version["dist"]["tarball"], "http://registry.invalid/base/@acme/util/-/util-1.0.0.tgz");
  // Keys go out in ascending byte order, compactly.
  EXPECT_EQ(put.body.substr(0, 17), R"({"_attachments":{)");
}

TEST_F(RegistryClientTest, PublishNeedsAUser) {
  // Empty token and user leave the scope with no credentials, and USER is removed as well.
  configure("@default/", "http://127.0.0.1:9/", "", "");
  ::unsetenv("USER");
  write_whole("tarn.json", R"({"name":"util","version":"1.0.0"})");
  auto published = publish(Publish{});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message, "run 'tarn pkg login' first and then publish the package");
  // The user check happens before packing, so no archive is left behind.
  EXPECT_FALSE(stdfs::exists("util-1.0.0.tgz"));
}

// A registry serving archives for download tests: each version document points at an archive
// the test supplies, with the shasum the test chooses.
class ArchiveServingTest : public RegistryClientTest {
 protected:
  // Registers an archive under /<name>/-/<short>-<version>.tgz and a version document under
  // /<name>/<version>. An empty shasum means the archive's real SHA-1, and document_name lets a
  // test serve a document naming some other package.
  void serve(const std::string& name, const std::string& version, const std::string& archive,
             std::string shasum = "", nlohmann::json dependencies = nlohmann::json::object(),
             const std::string& document_name = "") {
    // For "@acme/util", find gives 5, so the short name is "util". For "util", find returns npos,
    // npos + 1 wraps to 0, and the whole name is kept.
    std::string short_name = name.substr(name.find('/') + 1);
    std::string path = name + "/-/" + short_name + "-" + version + ".tgz";
    archives_["/" + path] = archive;
    documents_["/" + name + "/" + version] = {
        {"name", document_name.empty() ? name : document_name},
        {"version", version},
        {"dependencies", dependencies},
        {"dist", {{"tarball", server_.url() + path}, {"shasum", shasum.empty() ? sha1_hex(archive) : shasum}}}};
  }

  // The base SetUp must run first because configure writes below the TARNPATH it sets.
  void SetUp() override {
    RegistryClientTest::SetUp();
    configure("@default/", server_.url());
  }

  // Tests may edit these maps after serve, and the handler reads them on each request.
  std::map<std::string, std::string> archives_;
  std::map<std::string, nlohmann::json> documents_;
  // Declared last, so it is built after the maps and destroyed before them. Archive paths are
  // matched before documents, and anything else gets a 404.
  RecordingServer server_{[this](const RecordedRequest& request) {
    if (auto it = archives_.find(request.target); it != archives_.end()) return Reply{200, it->second};
    if (auto it = documents_.find(request.target); it != documents_.end()) return Reply{200, it->second.dump()};
    return Reply{404, "{}"};
  }};
};

TEST_F(ArchiveServingTest, UnpackRefusesPathsAndLinksThatLeaveTheFolder) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    bool ok;
  };
  // Each entry gives a path, a type letter and a payload, where an 'l' entry's payload is its link
  // target. Entries that climb out or are absolute fail the whole unpack. Link and device entries
  // are skipped, so "src/escape.txt" becomes a real file under a real src folder.
  const Case cases[] = {
      {"parent path", {{"../escape.txt", 'f', "x"}}, false},
      {"nested parent", {{"src/../../escape.txt", 'f', "x"}}, false},
      {"absolute", {{"/tmp/escape.txt", 'f', "x"}}, false},
      {"link entry then a file below it", {{"src", 'l', "../../outside"}, {"src/escape.txt", 'f', "x"}}, true},
      {"links and devices skipped", {{"link", 'l', "/etc/passwd"}, {"dev", 'c', ""}, {"a.txt", 'f', "a"}}, true},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, named by its label, with an outside folder for links to aim
    // at.
    stdfs::path work = root_ / c.label;
    stdfs::create_directories(work / "outside");
    make_tgz(work / "a.tgz", c.entries);
    // The destination sits two levels below work, so a "../.." escape would land in work itself.
    auto unpacked = unpack_archive(work / "a.tgz", work / "pkg" / "dest");
    EXPECT_EQ(unpacked.ok(), c.ok) << c.label;
    EXPECT_FALSE(stdfs::exists(work / "escape.txt")) << c.label;
    EXPECT_FALSE(stdfs::exists(work / "pkg" / "escape.txt")) << c.label;
    EXPECT_FALSE(stdfs::exists(work / "outside" / "escape.txt")) << c.label;
    EXPECT_FALSE(stdfs::exists(stdfs::path("/tmp/escape.txt"))) << c.label;
    // symlink_status checks the link itself, so a skipped link is caught even if its target is
    // missing.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(work / "pkg" / "dest" / "link"))) << c.label;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(work / "pkg" / "dest" / "dev"))) << c.label;
  }
  // Regular files are still extracted when other entries are skipped.
  EXPECT_EQ(read_whole(root_ / "links and devices skipped" / "pkg" / "dest" / "a.txt"), "a");

  // A folder link already in place is never followed.
  stdfs::create_directories(root_ / "linked" / "dest");
  // dest/src is already a link to outside, and unpacking has to stop with an error rather than
  // write through it.
  stdfs::create_directories(root_ / "linked" / "outside");
  stdfs::create_directory_symlink(root_ / "linked" / "outside", root_ / "linked" / "dest" / "src");
  make_tgz(root_ / "linked.tgz", {{"src/escape.txt", 'f', "x"}});
  auto through = unpack_archive(root_ / "linked.tgz", root_ / "linked" / "dest");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message, "refusing to unpack 'src/escape.txt': 'src' is not a folder");
  EXPECT_FALSE(stdfs::exists(root_ / "linked" / "outside" / "escape.txt"));

  // An existing file link inside the folder is replaced, never written through.
  stdfs::path target = root_ / "victim.txt";
  // relink/a.txt links to a file outside the folder. Unpacking replaces the link with a regular
  // file and leaves the victim holding "keep".
  write_whole(target, "keep");
  stdfs::create_directories(root_ / "relink");
  stdfs::create_symlink(target, root_ / "relink" / "a.txt");
  make_tgz(root_ / "relink.tgz", {{"a.txt", 'f', "new"}});
  ASSERT_TRUE(unpack_archive(root_ / "relink.tgz", root_ / "relink"));
  EXPECT_EQ(read_whole(target), "keep");
  EXPECT_EQ(read_whole(root_ / "relink" / "a.txt"), "new");
}

TEST_F(ArchiveServingTest, UnpackStopsAtTheSizeCap) {
  // Two 5000-byte files make 10000 bytes, more than the 8000-byte cap passed as the third
  // argument.
  make_tgz(root_ / "big.tgz", {{"a.bin", 'f', std::string(5000, 'a')}, {"b.bin", 'f', std::string(5000, 'b')}});
  auto unpacked = unpack_archive(root_ / "big.tgz", root_ / "dest", 8000);
  ASSERT_FALSE(unpacked);
  EXPECT_NE(unpacked.error().message.find("more than 8000 bytes"), std::string::npos) << unpacked.error().message;
}

TEST_F(ArchiveServingTest, ChecksumMismatchUnpacksNothing) {
  std::string archive = make_tgz(root_ / "util.tgz", {{"src/a.orm", 'f', "a: 1\n"}});
  // Forty zeros have the length of a SHA-1 hex digest but cannot match the archive.
  serve("util", "1.0.0", archive, std::string(40, '0'));
  write_whole("tarn.json", R"({"name":"app","version":"0.1.0"})");

  auto installed = install(Install{{"util@1.0.0"}, false, false});
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message.find("checksum mismatch for 'util-1.0.0.tgz'"), std::string::npos)
      << installed.error().message;
  // A mismatch leaves no installed folder, no cached archive, no index and an unchanged manifest.
  EXPECT_FALSE(stdfs::exists(home_ / "util"));
  EXPECT_FALSE(stdfs::exists(home_ / "_cache" / "util" / "util-1.0.0.tgz"));
  EXPECT_FALSE(stdfs::exists(home_ / ".index"));
  EXPECT_EQ(read_whole("tarn.json"), R"({"name":"app","version":"0.1.0"})");
}

// util and @acme/util share the file name util-1.0.0.tgz. The cache keeps them apart by nesting
// under the full name.
TEST_F(ArchiveServingTest, CacheIsKeyedByFullNameAndRefetchedWhenCorrupt) {
  std::string plain = make_tgz(root_ / "plain.tgz", {{"src/plain.orm", 'f', "p: 1\n"}});
  std::string scoped = make_tgz(root_ / "scoped.tgz", {{"src/scoped.orm", 'f', "s: 1\n"}});
  serve("util", "1.0.0", plain);
  serve("@acme/util", "1.0.0", scoped);

  ASSERT_TRUE(install(Install{{"util@1.0.0", "@acme/util@1.0.0"}, true, false}));
  EXPECT_EQ(read_whole(home_ / "_cache" / "util" / "util-1.0.0.tgz"), plain);
  EXPECT_EQ(read_whole(home_ / "_cache" / "@acme" / "util" / "util-1.0.0.tgz"), scoped);
  EXPECT_TRUE(stdfs::exists(home_ / "util" / "1.0.0" / "src" / "plain.orm"));
  EXPECT_TRUE(stdfs::exists(home_ / "@acme" / "util" / "1.0.0" / "src" / "scoped.orm"));
  // latest is a relative link naming the version folder.
  EXPECT_EQ(stdfs::read_symlink(home_ / "@acme" / "util" / "latest"), "1.0.0");

  // The cached archive is corrupted, and the third Install field set to true fetches again. That
  // costs two requests and restores the real bytes.
  write_whole(home_ / "_cache" / "util" / "util-1.0.0.tgz", "garbage");
  auto requests_before = server_.requests().size();
  ASSERT_TRUE(install(Install{{"util@1.0.0"}, true, true}));
  EXPECT_EQ(read_whole(home_ / "_cache" / "util" / "util-1.0.0.tgz"), plain);
  EXPECT_EQ(server_.requests().size(), requests_before + 2);  // document and archive
}

TEST_F(ArchiveServingTest, DocumentMustBeWhatWasAskedFor) {
  std::string archive = make_tgz(root_ / "a.tgz", {{"x", 'f', "x"}});
  // A document named "../../evil" fails as a package name before any path is built from it.
  serve("util", "1.0.0", archive, "", nlohmann::json::object(), "../../evil");
  // other's document claims to be util and must be refused as a swap.
  serve("other", "1.0.0", archive, "", nlohmann::json::object(), "util");
  write_whole("tarn.json", R"({"name":"app","version":"0.1.0"})");

  auto traversal = install(Install{{"util@1.0.0"}, true, false});
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().message, "failed to parse package name - ../../evil");
  auto swapped = download(Download{"other@1.0.0"});
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "registry sent 'util@1.0.0' when 'other@1.0.0' was asked for");
  EXPECT_FALSE(stdfs::exists(home_ / "util"));
  EXPECT_FALSE(stdfs::exists(root_ / "evil"));
}

TEST_F(ArchiveServingTest, DownloadNamesItsFileFromNameAndVersion) {
  std::string archive = make_tgz(root_ / "a.tgz", {{"x", 'f', "x"}});
  serve("util", "1.0.0", archive);
  // The tarball URL carries a traversal in its query, yet the saved file is named from name and
  // version alone.
  documents_["/util/1.0.0"]["dist"]["tarball"] = server_.url() + "fetch?file=../../.bashrc";
  archives_["/fetch?file=../../.bashrc"] = archive;
  ASSERT_TRUE(download(Download{"util@1.0.0"}));
  EXPECT_EQ(read_whole(project_ / "util-1.0.0.tgz"), archive);
  EXPECT_FALSE(stdfs::exists(project_ / ".bashrc"));
}

}  // namespace
}  // namespace tarn::pkg::testing

namespace tarn::pkg::testing {
namespace {

// Whether a project switches to another version of a package it already records.
TEST_F(ArchiveServingTest, ProjectVersionSwitchDecisions) {
  struct Case {
    // What is offered, whether the manifest lists util, the expected warning and the version the
    // project records afterwards. The project already holds util 1.4.0.
    const char* offered;
    bool listed_in_manifest;
    const char* warning;
    const char* recorded_after;
  };
  const Case cases[] = {
      {"1.3.9", false, "WARN  skip outdated 'util@1.3.9'", "1.4.0"},
      {"1.10.0", false, "WARN  use newer 'util@1.10.0'", "1.10.0"},
      {"1.3.9", true, "WARN  util is a dependency, force to use version 1.4.0", "1.3.9"},
  };
  for (const Case& c : cases) {
    // The archive holds the offered version string, so each case serves different bytes.
    std::string archive = make_tgz(root_ / "u.tgz", {{"src/v.orm", 'f', c.offered}});
    serve("util", c.offered, archive);
    // Fresh indices for each case, so earlier cases leave no trace.
    PackageIndex project_index = {{"util", {{"name", "util"}, {"version", "1.4.0"}}}};
    PackageIndex global_index;
    nlohmann::json manifest = {{"dependencies", nlohmann::json::object()}};
    if (c.listed_in_manifest) manifest["dependencies"]["util"] = "1.4.0";

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_package(std::string("util@") + c.offered, {.dependency = true}, project_index, global_index,
                                manifest));
    std::string log = strip_timestamps(::testing::internal::GetCapturedStderr());
    EXPECT_NE(log.find("INFO  current 'util@1.4.0' exists"), std::string::npos) << log;
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_EQ(project_index["util"]["version"], c.recorded_after) << c.offered;
    // A version counts as installed on disk and in the global index exactly when the project ends
    // up recording it.
    bool installed = std::string(c.recorded_after) == c.offered;
    EXPECT_EQ(stdfs::exists(home_ / "util" / c.offered / "src" / "v.orm"), installed) << c.offered;
    EXPECT_EQ(global_index.count(std::string("util@") + c.offered), installed ? 1u : 0u);
    // The installed folder is removed between cases so the next disk check starts clean, and
    // errors are ignored.
    std::error_code ignored;
    stdfs::remove_all(home_ / "util", ignored);
  }
}

TEST_F(ArchiveServingTest, ForcedInstallFetchesAgainAndReplacesALatestFolder) {
  std::string archive = make_tgz(root_ / "u.tgz", {{"src/a.orm", 'f', "a"}});
  serve("util", "1.0.0", archive);
  // latest starts as a real folder with a stale file, and install replaces it with a link to
  // 1.0.0.
  write_whole(home_ / "util" / "latest" / "stale.txt", "old");

  ASSERT_TRUE(install(Install{{"util@1.0.0"}, true, false}));
  EXPECT_TRUE(stdfs::is_symlink(home_ / "util" / "latest"));
  EXPECT_EQ(stdfs::read_symlink(home_ / "util" / "latest"), "1.0.0");
  EXPECT_EQ(read_whole(home_ / "util" / "latest" / "src" / "a.orm"), "a");

  // Archive fetches are counted by the .tgz suffix of their targets.
  auto archive_requests = [&] {
    auto requests = server_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const RecordedRequest& request) { return request.target.ends_with(".tgz"); });
  };
  EXPECT_EQ(archive_requests(), 1);
  // Without forcing, the cached archive is reused and the count stays at 1.
  ASSERT_TRUE(install(Install{{"util@1.0.0"}, true, false}));
  EXPECT_EQ(archive_requests(), 1);
  // Forcing downloads the archive again.
  ASSERT_TRUE(install(Install{{"util@1.0.0"}, true, true}));
  EXPECT_EQ(archive_requests(), 2);
  EXPECT_EQ(stdfs::read_symlink(home_ / "util" / "latest"), "1.0.0");
}

}  // namespace
}  // namespace tarn::pkg::testing
