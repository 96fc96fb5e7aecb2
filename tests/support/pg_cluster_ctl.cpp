// The CTest fixture around the PostgreSQL copy of the suite: `start FILE` makes and starts
// one throwaway cluster and writes where it is to FILE, `stop FILE` stops and removes it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/pg_cluster.h"

namespace {

// A cluster left by a run that never reached its cleanup (ctest killed, say).
void removeLeftover(const std::filesystem::path& file) {
  if (const auto old = readPgClusterFile(file)) removePgCluster(*old);
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

int start(const std::filesystem::path& file) {
  removeLeftover(file);
  auto made = createPgCluster({});
  if (auto* error = std::get_if<std::string>(&made)) {
    std::fprintf(stderr, "creating the cluster: %s\n", error->c_str());
    return 1;
  }
  const PgCluster& cluster = std::get<PgCluster>(made);
  auto error = startPgCluster(cluster);
  if (!error) error = writePgClusterFile(file, cluster);
  if (error) {
    std::fprintf(stderr, "starting the cluster: %s\n%s\n", error->c_str(), pgServerLog(cluster).c_str());
    removePgCluster(cluster);
    return 1;
  }
  std::printf("PostgreSQL test cluster in %s on port %d\n", cluster.root.c_str(), cluster.port);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command == "start") return start(argv[2]);
  if (command == "stop") {
    removeLeftover(argv[2]);
    return 0;
  }
  std::fprintf(stderr, "usage: %s start|stop FILE\n", argv[0]);
  return 2;
}
