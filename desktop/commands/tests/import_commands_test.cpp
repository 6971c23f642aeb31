// The import commands' bodies read the source the call named, and only that one: a source no
// reader reads that reaches a body (the argument check bypassed, as a caller inside the program
// could) is refused by its name, never read as another service's export.
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "shell_fixture.hpp"
#include "venlox/api/import_source.hpp"
#include "venlox/commands/command_context.hpp"
#include "venlox/commands/command_table.hpp"

namespace venlox::commands::testing {
namespace {

namespace fs = std::filesystem;

// What a refusal names after the source it was given: every source of the list, in its order.
std::string every_source() {
  std::string out;
  for (const auto& name : api::kImportSourceNames) out += (out.empty() ? "`" : ", `") + std::string(name.key) + "`";
  return out;
}

// Decodes a well-formed call, puts `source` in place of its source, and runs the body alone.
Reply run_body_with_source(ShellFixture& f, std::string_view command, const ordered_json& args, std::string_view source) {
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr || entry->async_body == nullptr) return std::unexpected(std::string("no such body"));
  // Held by the body's completion, so that a body still running past the deadline reads live values.
  auto call = std::make_shared<InvokeCall>();
  call->name = std::string(command);
  call->payload = json_payload(args);
  auto values = decode_params(f.shell, *entry, *call);
  if (!values) return std::unexpected("the well-formed call was refused: " + values.error());
  for (std::size_t i = 0; i < entry->params.size(); ++i) {
    if (entry->params[i].sort == ParamSort::Payload && entry->params[i].name == "source") {
      (*values)[i] = ordered_json(std::string(source));
    }
  }
  auto done = std::make_shared<std::promise<Reply>>();
  auto answered = done->get_future();
  auto context = std::make_shared<CommandContext>(f.shell, *call, *entry, std::move(*values));
  boost::asio::co_spawn(f.shell.executor(), entry->async_body(*context),
                        [done, call, context](std::exception_ptr thrown, Reply reply) {
                          done->set_value(thrown ? Reply(std::unexpected(std::string("the body threw"))) : std::move(reply));
                        });
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return std::unexpected(std::string("no answer"));
  }
  return answered.get();
}

TEST(ImportCommands, ACallNamingASourceNoReaderReadsIsRefusedByItsName) {
  ShellFixture f;
  ASSERT_TRUE(every_source().starts_with("`discord`, `slack`, `telegram`, `matrix`")) << every_source();
  EXPECT_EQ(f.call("import_preview", {{"source", "icq"}, {"path", "/x"}, {"userId", "u"}, {"includeArchived", false}}).error(),
            "invalid args `source` for command `import_preview`: unknown variant `icq`, expected one of " + every_source());
}

TEST(ImportCommands, ASourceNoReaderReadsIsRefusedByItsNameInEveryBody) {
  ShellFixture f;
  const fs::path picked = fs::temp_directory_path() / ("venlox-import-commands-" + std::to_string(::getpid()));
  fs::create_directories(picked);
  f.scope->grant_dir(picked);
  const ordered_json common = {{"source", "telegram"}, {"path", picked.string()}, {"userId", "u"}};
  struct Case {
    const char* command;
    ordered_json more;
  };
  const Case cases[] = {
      {"import_preview", {{"includeArchived", false}}},
      {"import_apply", ordered_json::object()},
      {"import_channel_history", {{"groupId", "g"}, {"channel", "c"}}},
  };
  for (const auto& c : cases) {
    ordered_json args = common;
    args.update(c.more);
    const Reply reply = run_body_with_source(f, c.command, args, "icq");
    ASSERT_FALSE(reply.has_value()) << c.command;
    EXPECT_EQ(reply.error(), "unknown variant `icq`, expected one of " + every_source()) << c.command;
  }
  fs::remove_all(picked);
}

}  // namespace
}  // namespace venlox::commands::testing
