// The notification family: notifications, status pills, progress and the log.

#include "commands/family.hpp"

namespace tarn::commands {

namespace {

using namespace cli::cmd;
using cli::grammar::Def;
using read::has_member;
using read::list;
using read::member;
using read::raw_text;
using read::text;
using read::text_of;
using tarn_proto::fail;

// Takes its own copy of the text and turns each newline into a space, so that one notification
// stays on one printed row. Other control characters are left alone here: print_notifications
// passes the result on to visible, and the newlines have to be gone before that step.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// A zero "count" in the reply means the id named no notification.
Result<void> check_found(const Json& result, const std::optional<std::string>& id) {
  // Only an unsigned zero counts as "not found". Without an id, or with a reply that has no
  // "count" or one of another type, the check passes. The contains test must come first, because
  // indexing a const object requires the key to exist.
  if (id && result.is_object() && result.contains("count")) {
    const Json& n = result["count"];
    if (n.is_number_unsigned() && n.get<std::uint64_t>() == 0) return fail("notification " + *id + " not found");
  }
  return {};
}

// Carries out `notify --clear`. Only the workspace and surface go to the daemon; a title, subtitle
// or body given along with --clear is ignored. Unlike clear-notifications, this path accepts a
// surface without a workspace and leaves its meaning to the daemon.
Result<void> notify_clear(Notify& c, bool json, const Io& io) {
  auto result = io.call("notify.clear", compact(Json{{"workspace", opt(c.workspace)}, {"surface", opt(c.surface)}}));
  if (!result) return fail(std::move(result.error()));
  return print_result(io, *result, json);
}

Result<void> dismiss(DismissNotification& c, bool json, const Io& io) {
  // The --id option wins over the positional ID when both are given.
  const auto& id = c.id ? c.id : c.target;
  // The two sides are equal exactly when both selectors or neither are given. An id with
  // --all-read compares true with true, and a bare command false with false; both are refused
  // before anything is sent.
  if (id.has_value() == c.all_read) return fail("dismiss-notification requires exactly one of --id or --all-read");
  // The check above guarantees that id holds a value whenever all_read is false, so it can be
  // dereferenced here. Moving this line above the check would read an empty optional.
  Json params = c.all_read ? Json{{"all_read", true}} : Json{{"id", *id}};
  auto result = io.call("notify.clear", std::move(params));
  if (!result) return fail(std::move(result.error()));
  // With --all-read the id is empty, so a count of zero passes: having no read notification to
  // remove is a success, while an id that matched nothing is an error.
  if (auto found = check_found(*result, id); !found) return found;
  return print_result(io, *result, json);
}

// Requires one way of choosing notifications, sends it, and reports an unknown id as an error even
// though the call itself succeeded.
Result<void> mark_read(MarkNotificationRead& c, bool json, const Io& io) {
  const auto& id = c.id ? c.id : c.target;
  // The surface is left out of the count because it only narrows a workspace. `--workspace W
  // --surface S` counts 1 and goes on, `--id N --all` counts 2 and is refused, and a lone
  // --surface counts 0 and is refused with the selector message.
  const int selectors = int(c.workspace.has_value()) + int(id.has_value()) + int(c.all);
  if (selectors != 1) return fail("mark-notification-read requires exactly one selector: --id, --workspace, or --all");
  // Still needed after the count: `--id N --surface S` has exactly one selector and gets this far.
  if (c.surface && !c.workspace) return fail("--surface requires --workspace");
  // "all" is either true or null, not false, so the request doesn't carry a selector that the user
  // didn't choose.
  auto result = io.call("notify.mark_read", compact(Json{{"id", opt(id)},
                                                         {"workspace", opt(c.workspace)},
                                                         {"surface", opt(c.surface)},
                                                         {"all", c.all ? Json(true) : Json()}}));
  if (!result) return fail(std::move(result.error()));
  // Bites only when an id was the selector. A workspace or --all that had nothing to mark is a
  // success.
  if (auto found = check_found(*result, id); !found) return found;
  return print_result(io, *result, json);
}

}  // namespace

// Prints the answer of jump-to-unread. A reply without "id" is taken to mean that nothing was
// unread, which is a normal outcome and not an error; otherwise the line names the workspace and
// surface jumped to. JSON output returns first, so it shows the reply unchanged.
void print_unread_jump(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  if (!has_member(result, "id")) {
    out += "No unread notifications\n";
    return;
  }
  static constexpr std::string_view kKeys[] = {"workspace", "surface"};
  out += refs_line(result, kKeys);
  out += '\n';
}

// Prints one row per notification, its fields separated by bars. A reply whose "notifications" is
// missing or no array reads as an empty list and gives the same message as an empty one.
void print_notifications(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& items = list(result, "notifications");
  if (items.empty()) {
    out += "No notifications\n";
    return;
  }
  // The leading number is the position in this answer, counted from 0. It isn't the notification's
  // id, which follows it and is what the other commands take.
  std::size_t i = 0;
  for (const Json& n : items) {
    // A missing or non-boolean "read" shows as unread.
    const Json& read = member(n, "read");
    // Newlines are replaced before visible runs, so a title "Build\nfailed" shows as "Build
    // failed". A missing field becomes an empty string, which keeps the number of bars in the row
    // the same.
    auto line = [&](std::string_view key) { return visible(one_line(raw_text(n, key))); };
    // For the first item with id "n7", workspace "w1", no surface, title "Done" and no other text,
    // the row is `0:n7|w1|none|unread|Done||`. Scripts may split on this layout, so adding a field
    // in the middle shifts those after it.
    out += std::to_string(i++) + ':' + line("id") + '|' + line("workspace") + '|' + text(n, "surface", "none") + '|' +
           (read.is_boolean() && read.get<bool>() ? "read" : "unread") + '|' + line("title") + '|' + line("subtitle") +
           '|' + line("body") + '\n';
  }
}

// Prints each pill as key=value, in the order of the reply, with icon and color added only where
// the pill has them.
void print_status_pills(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& pills = list(result, "status");
  if (pills.empty()) {
    out += "No status entries\n";
    return;
  }
  for (const Json& p : pills) {
    out += text(p, "key") + '=' + text(p, "value");
    // text_of gives a pointer to the raw text, null when the member is missing, so visible has to
    // be applied here; text does that itself for key and value. A full row reads `build=ok
    // icon=check color=green`.
    if (const std::string* icon = text_of(p, "icon")) out += " icon=" + visible(*icon);
    if (const std::string* color = text_of(p, "color")) out += " color=" + visible(*color);
    out += '\n';
  }
}

// Prints log entries in the order of the reply, as `[ci] [info] done`, or `[info] done` for an
// entry without a source.
void print_log_entries(const Json& result, bool json, std::string& out) {
  if (json) return print_json(result, out);
  const Json& entries = list(result, "entries");
  if (entries.empty()) {
    out += "No log entries\n";
    return;
  }
  for (const Json& e : entries) {
    // An empty source is treated like a missing one, so no bare "[]" is printed.
    if (const std::string* src = text_of(e, "source"); src != nullptr && !src->empty())
      out += '[' + visible(*src) + "] ";
    // An entry without a level is shown as "info".
    out += '[' + text(e, "level", "info") + "] " + text(e, "message") + '\n';
  }
}

namespace {

using T = Rows<cli::Cmd>;

// The table must stay a constant at namespace scope, because packed takes it as a template
// argument. Rows made with add have a translation, those made with add_run carry the command out
// themselves, and notify has both.
constexpr Row<cli::Cmd> kNotifications[] = {
    T::add(
        Def<Notify>("notify", "Post a notification: notify --title T [--subtitle S] [--body B]")
            .pos<&Notify::title_arg>("TITLE", {.help = "Title (or use --title)"})
            .opt<&Notify::title>("--title")
            .opt<&Notify::subtitle>("--subtitle")
            .opt<&Notify::body>("--body")
            .opt<&Notify::workspace>("--workspace")
            .opt<&Notify::surface>("--surface")
            .opt<&Notify::clear>("--clear", {.help = "Clear the caller's (or the target's) notifications instead"}),
        [](Notify& c) -> Result<Translation> {
          // The title is --title, else the positional TITLE, else the word "Notification", so a
          // post has a title even when none was given. The other options become null when absent.
          return tr("notify.create",
                    Json{{"title", first_of(c.title, c.title_arg).value_or("Notification")},
                         {"subtitle", opt(c.subtitle)},
                         {"body", opt(c.body)},
                         {"workspace", opt(c.workspace)},
                         {"surface", opt(c.surface)}},
                    refs({"id"}));
        },
        [](Notify& c, bool json, const Io& io) -> Result<void> {
          // A row's run handler is used in place of its translation, so an ordinary post has to be
          // built and sent from here; only --clear takes the other path.
          if (!c.clear) return request(build(c), json, io);
          return notify_clear(c, json, io);
        }),
    T::add(Def<ListNotifications>("list-notifications", "List notifications"),
           [](ListNotifications&) -> Result<Translation> {
             // An explicit empty object: a default Json would be null.
             return tr("notify.list", Json::object(), print_notifications);
           }),
    T::add(Def<ClearNotifications>("clear-notifications",
                                   "Remove notifications: the given workspace's, else the caller's, else all")
               .opt<&ClearNotifications::workspace>("--workspace")
               .opt<&ClearNotifications::surface>("--surface", {.help = "Only this tab's (with a workspace)"}),
           [](ClearNotifications& c) -> Result<Translation> {
             // Refused before any request, so a mistyped command clears nothing.
             if (c.surface && !c.workspace) return fail("clear-notifications --surface requires --workspace");
             return tr("notify.clear", compact(Json{{"workspace", opt(c.workspace)}, {"surface", opt(c.surface)}}),
                       ok_box);
           }),
    T::add_run(Def<DismissNotification>("dismiss-notification",
                                        "Remove one notification (--id), or every read one (--all-read)")
                   .pos<&DismissNotification::target>("ID")
                   .opt<&DismissNotification::id>("--id")
                   .opt<&DismissNotification::all_read>("--all-read"),
               fn<dismiss>),
    T::add_run(Def<MarkNotificationRead>("mark-notification-read",
                                         "Mark notifications read: --id, --workspace [--surface], or --all")
                   .pos<&MarkNotificationRead::target>("ID")
                   .opt<&MarkNotificationRead::id>("--id")
                   .opt<&MarkNotificationRead::workspace>("--workspace")
                   .opt<&MarkNotificationRead::surface>("--surface")
                   .opt<&MarkNotificationRead::all>("--all"),
               fn<mark_read>),
    T::add(Def<OpenNotification>("open-notification", "Select a notification's workspace and tab, and mark it read")
               .pos<&OpenNotification::target>("ID")
               .opt<&OpenNotification::id>("--id"),
           [](OpenNotification& c) -> Result<Translation> {
             // As with dismiss, the option wins over the positional ID, and either of them
             // satisfies the check below.
             const auto& id = first_of(c.id, c.target);
             if (!id) return fail("open-notification requires --id");
             // Uses the same method as jump-to-unread; the "id" in the params is what picks a
             // particular notification.
             return tr("notify.jump_to_unread", Json{{"id", *id}}, refs({"workspace", "surface"}));
           }),
    T::add(Def<JumpToUnread>("jump-to-unread", "Select the newest unread notification's workspace and tab"),
           [](JumpToUnread&) -> Result<Translation> {
             return tr("notify.jump_to_unread", Json::object(), print_unread_jump);
           }),
    T::add(Def<SetStatus>("set-status", "Set a status pill: set-status <key> <value>")
               .pos<&SetStatus::key>("KEY", {.required = true})
               .pos<&SetStatus::value>("VALUE", {.required = true})
               .opt<&SetStatus::icon>("--icon")
               .opt<&SetStatus::color>("--color")
               .opt<&SetStatus::priority>("--priority",
                                          {.help = "Accepted for kelp compatibility; tarn keeps pills in set order"})
               .opt<&SetStatus::workspace>("--workspace"),
           [](SetStatus& c) -> Result<Translation> {
             // The priority is parsed but not put into the params.
             return tr("status.set",
                       Json{{"key", c.key},
                            {"value", c.value},
                            {"icon", opt(c.icon)},
                            {"color", opt(c.color)},
                            {"workspace", opt(c.workspace)}},
                       ok_box);
           }),
    T::add(Def<ClearStatus>("clear-status", "Remove a status pill")
               .pos<&ClearStatus::key>("KEY", {.required = true})
               .opt<&ClearStatus::workspace>("--workspace"),
           [](ClearStatus& c) -> Result<Translation> {
             return tr("status.clear", Json{{"key", c.key}, {"workspace", opt(c.workspace)}}, ok_box);
           }),
    T::add(Def<ListStatus>("list-status", "List a workspace's status pills").opt<&ListStatus::workspace>("--workspace"),
           [](ListStatus& c) -> Result<Translation> {
             return tr("status.list", Json{{"workspace", opt(c.workspace)}}, print_status_pills);
           }),
    T::add(Def<SetProgress>("set-progress", "Set the progress bar: set-progress <0.0-1.0>")
               .pos<&SetProgress::value>("VALUE", {.required = true})
               .opt<&SetProgress::label>("--label")
               .opt<&SetProgress::workspace>("--workspace"),
           [](SetProgress& c) -> Result<Translation> {
             // number turns NaN and infinities into null, as JSON has no form for them. This
             // translation doesn't clamp, so 1.5 is passed on as 1.5.
             return tr("progress.set",
                       Json{{"value", number(static_cast<double>(c.value))},
                            {"label", opt(c.label)},
                            {"workspace", opt(c.workspace)}},
                       ok_box);
           }),
    T::add(
        Def<ClearProgress>("clear-progress", "Remove the progress bar").opt<&ClearProgress::workspace>("--workspace"),
        [](ClearProgress& c) -> Result<Translation> {
          return tr("progress.clear", Json{{"workspace", opt(c.workspace)}}, ok_box);
        }),
    T::add(Def<Log>("log", "Append a log entry: log [--level L] [--source S] [--] <message>")
               .pos<&Log::message>("MESSAGE", {.required = true})
               .opt<&Log::level>("--level", {.help = "info, progress, success, warning or error"})
               .opt<&Log::source>("--source")
               .opt<&Log::workspace>("--workspace"),
           [](Log& c) -> Result<Translation> {
             // The message is built by join from the positional argument. The level is sent
             // without opt, so it is a plain value and not null.
             return tr("log.append",
                       Json{{"message", join(c.message)},
                            {"level", c.level},
                            {"source", opt(c.source)},
                            {"workspace", opt(c.workspace)}},
                       ok_box);
           }),
    T::add(Def<ListLog>("list-log", "List log entries")
               .opt<&ListLog::workspace>("--workspace")
               .opt<&ListLog::limit>("--limit", {.help = "Only the last N entries"}),
           [](ListLog& c) -> Result<Translation> {
             // Without --limit the limit is null, which sets no number of entries.
             return tr("log.list", Json{{"workspace", opt(c.workspace)}, {"limit", opt(c.limit)}}, print_log_entries);
           }),
    T::add(Def<ClearLog>("clear-log", "Clear the log (entries are not kept per workspace, so all of it)")
               .opt<&ClearLog::workspace>("--workspace"),
           [](ClearLog&) -> Result<Translation> { return tr("log.clear", Json::object(), ok_box); }),
};

}  // namespace

// Instantiating add_rows with the table packs it at compile time; at run time only the registry is
// filled.
void add_notifications(Registry& r) { add_rows<kNotifications>(r); }

}  // namespace tarn::commands
