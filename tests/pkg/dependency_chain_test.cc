// Dependency chains of any length are followed without recursion and stop at the package limit.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "archive_fixture.h"
#include "pkg/config.h"
#include "pkg/install.h"
#include "pkg/registry.h"
#include "pkg_harness.h"
#include "registry_peer.h"
#include "registry_server.h"

namespace tarn::pkg::testing {
namespace {

// A package name for a number: "c-" and the number in letters (names hold no digits).
std::string chain_name(std::size_t n) {
  // Digits are built from the lowest up by inserting each letter at the front, with 'a' as zero,
  // so 0 gives "c-a", 2 gives "c-c" and 26 gives "c-ba" (26 % 26 is 'a', then 1 is 'b'); the
  // do-while makes zero produce one letter rather than none.
  std::string letters;
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return "c-" + letters;
}

// In the test process itself: each c-N@1.0.0 depends on c-N+1, up to `chain_length_`
// packages (or without end).
class DependencyChainTest : public ::testing::Test {
 protected:
  // Global installs land under root_/home through TARNPATH, and the working folder moves into the
  // scratch project so nothing is written beside the test binary; TearDown puts the old folder
  // back.
  void SetUp() override {
    bypass_proxies();
    ::setenv("TARNPATH", (root_ / "home").c_str(), 1);
    stdfs::create_directories(root_ / "project");
    previous_ = stdfs::current_path();
    stdfs::current_path(root_ / "project");
    ASSERT_TRUE(set_registry_field("registry", server_.url(), "@default/"));
    // Every package in the chain is served this same one-file archive, and its SHA-1 goes into
    // each document's shasum.
    archive_ = make_tgz(root_ / "c.tgz", {{"src/c.orm", 'f', "c: 1\n"}});
  }
  void TearDown() override { stdfs::current_path(previous_); }

  // Scans the chain for the package whose tarball path or version document path matches, so
  // "/c-b/1.0.0" yields the document of c-b, which depends on c-c.
  Reply answer(const RecordedRequest& request) {
    for (std::size_t n = 0; n < chain_length_; ++n) {
      std::string name = chain_name(n);
      if (request.target == "/" + name + "/-/" + name + "-1.0.0.tgz") return Reply{200, archive_};
      if (request.target != "/" + name + "/1.0.0") continue;
      nlohmann::json document = {
          {"name", name},
          {"version", "1.0.0"},
          {"dist", {{"tarball", server_.url() + name + "/-/" + name + "-1.0.0.tgz"}, {"shasum", sha1_hex(archive_)}}}};
      // Only the last package of a finite chain gets no dependencies: with a length of 3, c-c (n =
      // 2) ends the chain.
      if (n + 1 < chain_length_) document["dependencies"] = {{chain_name(n + 1), "1.0.0"}};
      return Reply{200, document.dump()};
    }
    return Reply{404, "{}"};
  }

  ScratchDir scratch_{"tarn-chain"};
  stdfs::path root_ = scratch_.path();
  stdfs::path previous_;
  std::string archive_;
  // The largest size_t stands for a chain without end.
  std::size_t chain_length_ = std::numeric_limits<std::size_t>::max();
  // Declared after archive_ and chain_length_, so the handler's captured members are already built
  // when the server starts.
  RecordingServer server_{[this](const RecordedRequest& request) { return answer(request); }};
};

TEST_F(DependencyChainTest, AnEndlessChainStopsAtThePackageLimit) {
  PackageIndex project_index, global_index;
  nlohmann::json manifest;
  auto installed = install_package("c-a@1.0.0", {.global = true, .max_packages = 30}, project_index, global_index,
                                   manifest);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "installing 'c-a@1.0.0' goes past 30 packages in one install; stopped");
  // Documents only: no archive is fetched before the whole tree is known to fit.
  auto requests = server_.requests();
  // Thirty packages fit, and the 31st document is the one that goes past the limit, so 31 requests
  // are made in all.
  EXPECT_EQ(requests.size(), 31u);
  for (const auto& request : requests) EXPECT_FALSE(request.target.ends_with(".tgz")) << request.target;
  EXPECT_FALSE(stdfs::exists(root_ / "home" / "c-a"));

  // Packages an install brought in before count too.
  PackageIndex later_index;
  // With 25 packages already counted, the sixth one brought in goes past 30, so the global index
  // given to this call ends with six entries.
  auto later = install_package("c-a@1.0.0", {.global = true, .max_packages = 30, .packages_before = 25},
                               project_index, later_index, manifest);
  ASSERT_FALSE(later);
  EXPECT_EQ(later_index.size(), 6u);
}

TEST_F(DependencyChainTest, AChainIsInstalledDeepestFirst) {
  // A finite chain c-a → c-b → c-c.
  chain_length_ = 3;
  PackageIndex project_index, global_index;
  nlohmann::json manifest;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(install_package("c-a@1.0.0", {.global = true}, project_index, global_index, manifest));
  std::string log = strip_timestamps(::testing::internal::GetCapturedStderr());
  // A missing record gives npos, the largest size_t, so the EXPECT_LT checks below also fail when
  // c or b is never installed.
  std::size_t c = log.find("installed c-c@1.0.0");
  std::size_t b = log.find("installed c-b@1.0.0");
  std::size_t a = log.find("installed c-a@1.0.0");
  ASSERT_NE(a, std::string::npos) << log;
  EXPECT_LT(c, b) << log;
  EXPECT_LT(b, a) << log;
  EXPECT_NE(log.find("INFO  installing package 'c-a@1.0.0'"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  installing dependency package 'c-b@1.0.0'"), std::string::npos) << log;
  EXPECT_EQ(global_index.size(), 3u);
  // Each package unpacks under home/name/version.
  EXPECT_TRUE(stdfs::exists(root_ / "home" / "c-c" / "1.0.0" / "src" / "c.orm"));
}

}  // namespace
}  // namespace tarn::pkg::testing
