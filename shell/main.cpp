// The service's entry point.
#include "shell/startup.h"

int main() { runService(); }
