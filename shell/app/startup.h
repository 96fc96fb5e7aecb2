// The start-up sequence: database, schema, routes, port, serving. Returns only by a fatal exit.
#pragma once

[[noreturn]] void runService();
