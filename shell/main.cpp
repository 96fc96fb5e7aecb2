// The service's entry point.
#include "shell/startup.h"
#include "simulator/random.h"

int main() {
  // Before anything else, so no draw can come from an unseeded generator.
  seedGenerators();
  runService();
}
