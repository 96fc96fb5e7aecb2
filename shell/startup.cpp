#include "shell/startup.h"

#include <cstdlib>
#include <string>

#include "shell/log.h"
#include "shell/route_table.h"
#include "shell/server.h"
#include "store/db.h"
#include "store/schema.h"

void runService() {
  if (auto error = openDB("./stock.db")) logFatal(*error);
  if (auto error = initDB()) logFatal(*error);
  logLine("✅ 数据库初始化成功");

  const std::span<const Route> routes = routeTable();
  const char* env = std::getenv("PORT");
  const std::string port = env != nullptr && *env != '\0' ? env : "8080";
  logLine("🚀 服务器启动: http://localhost:" + port);
  logFatal(serve(port, routes));
}
