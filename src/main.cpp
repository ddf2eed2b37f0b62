// halyx: the Parlora chat hub server.
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/cmd_check_config.hpp"
#include "app/cmd_serve.hpp"
#include "app/cmd_transfer.hpp"
#include "app/cmd_version.hpp"

int main(int argc, char** argv) {
  CLI::App app("汐垣-知识库", "halyx");
  std::string configPath = "halyx.yaml";
  app.add_option("-c,--config", configPath, "配置文件路径")->capture_default_str();
  // `-c` may also follow the subcommand: `halyx check-config -c FILE`.
  app.fallthrough();
  // Declaring serve gives it a place in the help and lets it be typed, but its parse result is
  // never consulted: with or without the word, the selection below ends in serveAction.
  auto* serve = app.add_subcommand("serve", "启动服务");
  auto* version = app.add_subcommand("version", "显示版本信息");
  auto* checkConfig = app.add_subcommand("check-config", "检查配置文件及其引用的文件");
  auto* importCmd = app.add_subcommand("import", "把数据目录（会话文件、索引、上传文件）导入 PostgreSQL");
  std::string fromDir;
  importCmd->add_option("--from", fromDir, "数据目录")->required();
  auto* exportCmd = app.add_subcommand("export", "把 PostgreSQL 中的会话文件导出到目录");
  std::string toDir;
  exportCmd->add_option("--to", toDir, "目标目录")->required();
  app.require_subcommand(0, 1);
  // On --help or a bad command line this macro returns from main with CLI11's exit code, so no
  // action runs on half-parsed options. A missing --from is an error only when import was given.
  CLI11_PARSE(app, argc, argv);

  // At most one subcommand can have parsed, so the order of these tests does not matter.
  halyx::Status result = version->parsed()       ? halyx::versionAction(std::cout)
                         : checkConfig->parsed() ? halyx::checkConfigAction(configPath, std::cout)
                         : importCmd->parsed()   ? halyx::importAction(configPath, fromDir, std::cout)
                         : exportCmd->parsed()   ? halyx::exportAction(configPath, toDir, std::cout)
                                                 : halyx::serveAction(configPath);
  (void)serve;
  if (!result) {
    std::cerr << "ERROR: " << result.error().message() << "\n";
    return 1;
  }
  return 0;
}
