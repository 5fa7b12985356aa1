// The real binary against a registry that behaves like an attacker or a broken server: every
// case ends with a clear error and a failing status, never with a crash, a hang or something
// written that cannot be read back.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "archive_fixture.h"
#include "pkg/registry.h"
#include "pkg_harness.h"
#include "registry_peer.h"
#include "registry_server.h"

namespace tarn::pkg::testing {
namespace {

// `levels` arrays, one inside the other.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Runs the real binary against a RecordingServer whose replies come from a map of paths, which
// each test fills before or between commands.
class HostileRegistryTest : public PkgBinaryTest {
 protected:
  void SetUp() override {
    PkgBinaryTest::SetUp();
    bypass_proxies();
  }

  // Points the default scope at the recording server, with a token and a user.
  void use_registry() {
    // Stores the registry URL and a token in the tool's config, so later commands talk to the
    // recording server.
    RunResult run = tarn({"config", "registry=" + server_.url(), "token=tok"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  RunResult tarn_with(std::vector<std::string> args, std::map<std::string, std::string> env,
                      const std::string& input = "") {
    args.insert(args.begin(), {TARN_BIN, "pkg"});
    // TARNPATH is set after the caller's variables, so it always wins over a value passed in
    // `env`.
    env["TARNPATH"] = home_.string();
    return run_program(args, project_, env, input);
  }

  // Serves `archive` for name@version, with a version document holding `extra` members.
  void serve(const std::string& name, const std::string& version, const std::string& archive,
             nlohmann::json extra = nlohmann::json::object()) {
    // The tarball lives at "name/-/name-version.tgz" and its document at "/name/version"; members
    // of `extra` are copied in afterwards, so they can also replace name, version or dist.
    std::string path = name + "/-/" + name + "-" + version + ".tgz";
    nlohmann::json document = {{"name", name},
                               {"version", version},
                               {"dist", {{"tarball", server_.url() + path}, {"shasum", sha1_hex(archive)}}}};
    for (auto& [key, value] : extra.items()) document[key] = value;
    // The server thread reads replies_ while the test writes it, so every access takes mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    replies_["/" + path] = Reply{200, archive};
    replies_["/" + name + "/" + version] = Reply{200, document.dump()};
  }

  void reply(const std::string& target, Reply answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[target] = std::move(answer);
  }

  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  // Answers any path with no entry of its own; the nesting test swaps it for a deep body.
  Reply fallback_{404, "{}"};
  RecordingServer server_{[this](const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The query string is dropped, so "/-/v1/search?text=util" matches the "/-/v1/search" entry.
    std::string path = request.target.substr(0, request.target.find('?'));
    if (auto it = replies_.find(path); it != replies_.end()) return it->second;
    return fallback_;
  }};
};

TEST_F(HostileRegistryTest, DeeplyNestedDocumentsAreRefusedBeforeTheyAreParsed) {
  use_registry();
  // The prefix {"versions": takes 12 columns, so the 128th '[' sits at column 140; with the outer
  // object as level 1, that bracket is level 129.
  const std::string deep = R"({"versions":)" + nested_arrays(300000) + R"(,"dist-tags":{"latest":"1.0.0"}})";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the fallback replaced, every path the four commands ask for gets the deep body.
    fallback_ = Reply{200, deep};
  }
  write_whole(project_ / "tarn.json", R"({"name":"app","version":"0.1.0"})");
  const std::vector<std::vector<std::string>> commands = {
      {"install", "util@1.0.0"}, {"install", "-g", "util"}, {"search", "util"}, {"unpublish", "util"}};
  for (const auto& command : commands) {
    RunResult run = tarn_with(command, {{"USER", "ann"}});
    EXPECT_EQ(run.exit_code, 1) << command[0] << "\n" << run.err;
    EXPECT_NE(run.err.find("JSON nests deeper than 128 levels at line 1 column 140"), std::string::npos)
        << command[0] << "\n" << run.err;
  }
  EXPECT_FALSE(stdfs::exists(home_ / ".index"));

  // Files on disk are held to the same limit.
  write_whole(project_ / "tarn.json", R"({"name":"app","version":"0.1.0","x":)" + nested_arrays(300000) + "}");
  RunResult version = tarn({"version", "patch"});
  EXPECT_EQ(version.exit_code, 1) << version.err;
  EXPECT_NE(version.err.find("pkg error: JSON nests deeper than 128 levels at line 1 column 164"), std::string::npos)
      << version.err;
}

TEST_F(HostileRegistryTest, OnlyDocumentsTheIndexCanHoldAreAccepted) {
  use_registry();
  std::string archive = make_tgz(root_ / "a.tgz", {{"src/a.orm", 'f', "a: 1\n"}});
  // The index keeps each document one level down: 127 levels fit, 128 do not.
  serve("fits", "1.0.0", archive, {{"deep", nlohmann::json::parse(nested_arrays(126))}});
  serve("deep", "1.0.0", archive, {{"deep", nlohmann::json::parse(nested_arrays(127))}});
  write_whole(project_ / "tarn.json", R"({"name":"app","version":"0.1.0"})");

  RunResult refused = tarn({"install", "deep@1.0.0"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("pkg error: the document of 'deep@1.0.0' nests deeper than 127 levels and cannot be "
                             "kept in the package index"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(stdfs::exists(home_ / "deep"));
  EXPECT_FALSE(stdfs::exists(home_ / ".index"));

  RunResult fits = tarn({"install", "fits@1.0.0"});
  ASSERT_EQ(fits.exit_code, 0) << fits.err;
  // What was written reads back: the next install neither complains nor starts afresh.
  RunResult again = tarn({"install"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("not a valid package index"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("missing"), std::string::npos) << again.err;
  EXPECT_FALSE(stdfs::exists(home_ / ".index.bak"));
  EXPECT_FALSE(stdfs::exists(project_ / "tarn_index.json.bak"));
}

TEST_F(HostileRegistryTest, SlowAndEndlessRepliesEndWithAnError) {
  use_registry();
  // Two bytes a second: far below the low-speed limit, and a body that would take minutes.
  Reply trickle{200, std::string(1000, ' ') + "{}"};
  // The env variable below shrinks the low-speed window to 2 seconds, so a body this slow fails
  // quickly instead of taking minutes.
  trickle.trickle = std::chrono::milliseconds(500);
  // The search path and the package document path both get the slow body, whichever one the
  // command asks for.
  reply("/-/v1/search", trickle);
  reply("/util", trickle);
  RunResult slow = tarn_with({"search", "util"}, {{"TARN_TEST_LOW_SPEED_SECONDS", "2"}});
  EXPECT_EQ(slow.exit_code, 1) << slow.err;
  EXPECT_NE(slow.err.find("Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds"),
            std::string::npos)
      << slow.err;

  // Fast enough for the low-speed limit alone, but past the deadline of a JSON request.
  trickle.body = std::string(100000, ' ') + "{}";
  trickle.trickle = std::chrono::milliseconds(1);
  reply("/util", trickle);
  // The JSON deadline is cut to 2 seconds for this run, which is shorter than the time this body
  // takes.
  RunResult late = tarn_with({"install", "-g", "util"}, {{"TARN_TEST_JSON_DEADLINE_SECONDS", "2"}});
  EXPECT_EQ(late.exit_code, 1) << late.err;
  EXPECT_NE(late.err.find("Operation timed out after "), std::string::npos) << late.err;

  // An archive without end stops at the archive cap, leaving nothing in the cache.
  std::string archive = make_tgz(root_ / "a.tgz", {{"src/a.orm", 'f', "a: 1\n"}});
  serve("util", "1.0.0", archive);
  // The same 64 KiB chunk is sent again and again, and the cap for this run is set to 1000000
  // bytes.
  Reply endless{200, std::string(65536, 'x')};
  endless.endless = true;
  reply("/util/-/util-1.0.0.tgz", endless);
  RunResult full = tarn_with({"install", "-g", "util@1.0.0"}, {{"TARN_TEST_MAX_ARCHIVE_BYTES", "1000000"}});
  EXPECT_EQ(full.exit_code, 1) << full.err;
  EXPECT_NE(full.err.find("pkg error: archive is larger than 1000000 bytes"), std::string::npos) << full.err;
  // stdfs::is_empty throws when the path is missing, so this also requires the cache folder of
  // util to exist, holding no partial download.
  EXPECT_TRUE(stdfs::is_empty(home_ / "_cache" / "util"));
  EXPECT_FALSE(stdfs::exists(home_ / "util"));
}

TEST_F(HostileRegistryTest, BodiesAreNeverSentToAnotherOriginByARedirect) {
  use_registry();
  // A second server on its own port, so any request sent to it counts as a different origin; it
  // answers everything with a token.
  RecordingServer elsewhere([](const RecordedRequest&) { return Reply{200, R"({"token":"stolen"})"}; });
  std::string origin = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  write_whole(project_ / "tarn.json", R"({"name":"util","version":"1.0.0"})");
  write_whole(project_ / "src" / "a.orm", "a: 1\n");
  std::map<std::string, std::string> env = {{"TARNPATH", home_.string()}, {"USER", "ann"}};

  // 302, 307 and 308 redirects are each tried, and under HTTP semantics 307 and 308 would resend
  // the method and body.
  for (int status : {302, 307, 308}) {
    std::string to = origin + "/-/user/org.couchdb.user:bob";
    // Both the login target and the publish target redirect to the other server.
    reply("/-/user/org.couchdb.user:bob", Reply{status, "", {{"Location", to}}});
    reply("/util", Reply{status, "", {{"Location", origin + "/util"}}});

    // The login prompts are answered on a pseudo-terminal.
    auto login = run_on_terminal({TARN_BIN, "pkg", "login"}, project_, env,
                                 {{"Username: ", "bob"}, {"Password: ", "secret"}});
    EXPECT_EQ(login.exit_code, 1) << status << login.screen;
    EXPECT_NE(login.screen.find("ERROR failed to authenticate as 'bob': refusing to send the request body to "
                                "another origin after a redirect: " + origin),
              std::string::npos)
        << status << login.screen;

    RunResult publish = tarn_with({"publish"}, {{"USER", "ann"}});
    EXPECT_EQ(publish.exit_code, 1) << status << publish.err;
    EXPECT_NE(publish.err.find("pkg error: failed to publish 'util': refusing to send the request body to another "
                               "origin after a redirect: " + origin),
              std::string::npos)
        << status << publish.err;
  }
  // Neither login nor publish may reach the other server, and its token must never be stored in
  // the config.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(read_whole(home_ / "_config" / "tarnrc.json").find("stolen"), std::string::npos);
}

TEST_F(HostileRegistryTest, RegistryTextReachesTheLogEscaped) {
  use_registry();
  nlohmann::json package = {{"name", "evil\x1b[2J"},
                            {"description", "\x1b[31mred\nINFO  forged line\r\x07"},
                            {"author", {{"name", "\xc2\x9b" "6n"}}},
                            {"dist-tags", {{"latest", "1.0.0\x1b]0;title\x07"}}},
                            {"keywords", {"a\tb"}}};
  reply("/-/v1/search", Reply{200, nlohmann::json({{"objects", {{{"package", package}}}}}).dump()});
  RunResult search = tarn({"search", "evil"});
  ASSERT_EQ(search.exit_code, 0) << search.err;
  EXPECT_NE(search.err.find("INFO  evil\\u{1b}[2J"), std::string::npos) << search.err;
  // The newline is escaped as \n, so the forged "INFO  " text stays inside the same log record
  // instead of starting one.
  EXPECT_NE(search.err.find("\\u{1b}[31mred\\nINFO  | "), std::string::npos) << search.err;
  EXPECT_NE(search.err.find("\\u{9b}6n"), std::string::npos) << search.err;
  EXPECT_NE(search.err.find("a\\tb"), std::string::npos) << search.err;

  // Names from a document, in log records and in the error that ends the install.
  std::string archive = make_tgz(root_ / "a.tgz", {{"src/a.orm", 'f', "a: 1\n"}});
  // A dependency name with an escape byte and a version ending in a newline.
  serve("util", "1.0.0", archive, {{"dependencies", {{"x\x1b[8m", "1.0.0\n"}}}});
  write_whole(project_ / "tarn.json", R"({"name":"app","version":"0.1.0"})");
  RunResult install = tarn({"install", "util@1.0.0"});
  EXPECT_EQ(install.exit_code, 1) << install.err;
  EXPECT_NE(install.err.find("INFO  installing dependency package 'x\\u{1b}[8m@1.0.0\\n'"), std::string::npos)
      << install.err;
  // The install still fails on the name, and the error message quotes the name escaped too.
  EXPECT_NE(install.err.find("pkg error: failed to parse package name - x\\u{1b}[8m@1.0.0\\n"), std::string::npos)
      << install.err;

  for (const RunResult* run : {&search, &install}) {
    for (char c : run->err) {
      // The byte is read as unsigned so that UTF-8 bytes of 0x80 and above are not counted; a
      // newline is the only byte below 0x20 allowed.
      bool control = (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
      EXPECT_FALSE(control) << "raw control byte " << static_cast<int>(c) << " in\n" << run->err;
      // Reports only the first raw byte, so one bad run does not print the whole log once for each
      // byte.
      if (control) break;
    }
    EXPECT_EQ(run->err.find("\xc2\x9b"), std::string::npos);
  }
}

TEST_F(HostileRegistryTest, TheLatestTagMustNameTheVersionItsDocumentStates) {
  use_registry();
  std::string archive = make_tgz(root_ / "a.tgz", {{"src/a.orm", 'f', "a: 1\n"}});
  // The real document says 9.9.9 and is then reused under the tag 1.0.0.
  serve("util", "9.9.9", archive);
  nlohmann::json forged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forged = nlohmann::json::parse(replies_["/util/9.9.9"].body);
  }
  reply("/util", Reply{200, nlohmann::json({{"dist-tags", {{"latest", "1.0.0"}}},
                                            {"versions", {{"1.0.0", forged}}}})
                                .dump()});
  write_whole(project_ / "tarn.json", R"({"name":"app","version":"0.1.0"})");
  // Each of these commands resolves the latest tag before doing anything else.
  for (std::vector<std::string> command : {std::vector<std::string>{"install", "util"}, {"install", "-g", "util"},
                                           {"download", "util"}}) {
    RunResult run = tarn(command);
    EXPECT_EQ(run.exit_code, 1) << command[0] << run.err;
    EXPECT_NE(run.err.find("pkg error: the latest tag of 'util' names 1.0.0, but its document is version 9.9.9"),
              std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(stdfs::exists(home_ / "util"));
  EXPECT_FALSE(stdfs::exists(home_ / ".index"));
  // download would have written the tarball into the project folder, and tarn.json must stay byte
  // for byte the same.
  EXPECT_FALSE(stdfs::exists(project_ / "util-9.9.9.tgz"));
  EXPECT_EQ(read_whole(project_ / "tarn.json"), R"({"name":"app","version":"0.1.0"})");
}

}  // namespace
}  // namespace tarn::pkg::testing
