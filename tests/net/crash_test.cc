// A start after a host that did not shut down: the check runs beside the new host and one
// console line names the repair; after a clean shutdown no check runs at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "host/host.h"
#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

// Entries of a category that is gone, as a deletion cut off by a crash leaves them.
void orphans(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.entry("Gone", "Left Behind", "555-0101", "no category");
  f.entry("Gone", "Also Left", "555-0102", "no category");
}

TEST(CrashTest, AStartAfterAnUncleanStopReportsWhatTheCheckFound) {
  nettest::Setup setup;
  setup.before = [](const std::filesystem::path& dir) {
    orphans(dir);
    std::ofstream(dir / host::kRunningMarker) << "left by a killed host\n";
  };
  Server server(setup);
  EXPECT_TRUE(server.wait_console("qorzl check --repair"));
  EXPECT_EQ(server.console_count("did not shut down cleanly"), 1);
  Client c(server.port());  // the host serves all the same
  c.expect("ame");
  EXPECT_EQ(server.terminate(), 0);
}

TEST(CrashTest, AfterACleanStopNoCheckRuns) {
  nettest::Setup setup;
  setup.before = orphans;  // inconsistent, but the last host shut down cleanly
  Server server(setup);
  Client c(server.port());
  c.expect("ame");
  EXPECT_EQ(server.terminate(), 0);
  EXPECT_EQ(server.console_count("did not shut down cleanly"), 0);
}

}  // namespace
}  // namespace qorzl::nettest
