/*
 * Decides which plugin commands a window may call. The manifests map permission identifiers to
 * commands, a capability lists the identifiers granted to some windows, and resolve_capabilities
 * flattens both into tables keyed by "plugin:name|command". check_command then needs only those
 * tables and the window's label for each call. A command that no table names is denied, so a new
 * command stays unreachable until a permission in the capability grants it.
 */
#include "app/permissions.h"

#include <functional>
#include <set>

namespace qv::app {
namespace {

// Identifiers use dashes where command names use underscores: "open_url" becomes "open-url".
std::string dashed(std::string_view cmd) {
  std::string s(cmd);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

// A shell-plugin manifest: allow-/deny- per command and a default set.
Manifest per_command(const std::vector<std::string>& commands, const std::vector<std::string>& defaults,
                     bool default_is_commands) {
  // The command "open_url" yields the identifiers "allow-open-url" and "deny-open-url". Their
  // values keep the underscore, since they are later compared with the name the page sends.
  Manifest m;
  for (const auto& c : commands) {
    m.permissions["allow-" + dashed(c)] = Permission{{c}, {}, {}};
    m.permissions["deny-" + dashed(c)] = Permission{{}, {c}, {}};
  }
  std::vector<std::string> set;
  // When the defaults are commands, "close" becomes "allow-close". Otherwise they are taken as
  // finished identifiers, which lets a default set name a permission that belongs to no single
  // command.
  for (const auto& d : defaults) set.push_back(default_is_commands ? "allow-" + dashed(d) : d);
  // Without defaults no "default" set exists, and a capability that asks for one fails to resolve.
  if (!set.empty()) m.sets["default"] = set;
  return m;
}

}  // namespace

std::map<std::string, Manifest> builtin_manifests() {
  std::map<std::string, Manifest> all;

  const std::vector<std::string> app_default{"version", "name", "shell_version", "identifier",
                                             "app_show", "app_hide", "default_window_icon"};
  // Starts from the defaults so that each of them also gets its own permissions. The 7 commands
  // added here make 14, hence 28 permissions, but the default set still grants just the first 7.
  std::vector<std::string> app_all = app_default;
  app_all.insert(app_all.end(), {"set_app_theme", "set_dock_visibility", "fetch_data_store_identifiers",
                                 "remove_data_store", "bundle_type", "register_listener", "remove_listener"});
  all["core:app"] = per_command(app_all, app_default, true);

  const std::vector<std::string> event{"listen", "unlisten", "emit", "emit_to"};
  all["core:event"] = per_command(event, event, true);

  const std::vector<std::string> image{"new", "from_bytes", "from_path", "rgba", "size"};
  all["core:image"] = per_command(image, image, true);

  const std::vector<std::string> menu{"new", "append", "prepend", "insert", "remove", "remove_at",
                                      "items", "get", "popup", "create_default", "set_as_app_menu",
                                      "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
                                      "set_accelerator", "set_as_windows_menu_for_nsapp",
                                      "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
  all["core:menu"] = per_command(menu, menu, true);

  const std::vector<std::string> path{"resolve_directory", "resolve", "normalize", "join",
                                      "dirname", "extname", "basename", "is_absolute"};
  all["core:path"] = per_command(path, path, true);

  all["core:resources"] = per_command({"close"}, {"close"}, true);

  const std::vector<std::string> tray{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                      "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                      "set_show_menu_on_left_click"};
  all["core:tray"] = per_command(tray, tray, true);

  const std::vector<std::string> webview_default{"get_all_webviews", "webview_position", "webview_size",
                                                 "internal_toggle_devtools"};
  // As with the app commands, the additions can be granted one by one but are not in the default
  // set.
  std::vector<std::string> webview_all = webview_default;
  webview_all.insert(webview_all.end(),
                     {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
                      "set_webview_position", "set_webview_focus", "set_webview_zoom", "webview_hide",
                      "webview_show", "print", "reparent", "clear_all_browsing_data",
                      "set_webview_background_color", "set_webview_auto_resize"});
  all["core:webview"] = per_command(webview_all, webview_default, true);

  const std::vector<std::string> window_default{
      "get_all_windows", "scale_factor",      "inner_position",    "outer_position",   "inner_size",
      "outer_size",      "is_fullscreen",     "is_minimized",      "is_maximized",     "is_focused",
      "is_decorated",    "is_resizable",      "is_maximizable",    "is_minimizable",   "is_closable",
      "is_visible",      "is_enabled",        "title",             "current_monitor",  "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme",          "is_always_on_top",
      "internal_toggle_maximize"};
  // The defaults mostly read the window's state. What is added below, such as set_title or close,
  // needs a permission of its own.
  std::vector<std::string> window_all = window_default;
  window_all.insert(
      window_all.end(),
      {"create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
       "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "toggle_maximize", "minimize",
       "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects",
       "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
       "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position", "set_fullscreen",
       "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab",
       "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
       "start_dragging", "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_overlay_icon",
       "set_badge_label", "set_icon", "set_title_bar_style", "set_theme", "set_background_color"});
  all["core:window"] = per_command(window_all, window_default, true);

  Manifest core;
  // This manifest has no permissions, only a set of other manifests' sets. Its members contain a
  // colon, so they are taken as full identifiers and not looked up under "core".
  core.sets["default"] = {"core:path:default",      "core:event:default", "core:window:default",
                          "core:webview:default",   "core:app:default",   "core:image:default",
                          "core:resources:default", "core:menu:default",  "core:tray:default"};
  all["core"] = core;

  all["deep-link"] =
      per_command({"get_current", "register", "unregister", "is_registered"}, {"allow-get-current"}, false);

  Manifest opener = per_command({"open_url", "open_path", "reveal_item_in_dir"},
                                {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}, false);
  // It names no command, so resolving it adds these URL patterns to the plugin's scope and grants
  // no call. The command itself comes from "allow-open-url".
  opener.permissions["allow-default-urls"] =
      Permission{{}, {}, {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}};
  all["opener"] = opener;

  all["process"] = per_command({"exit", "restart"}, {"allow-exit", "allow-restart"}, false);
  all["updater"] = per_command({"check", "download", "install", "download_and_install"},
                               {"check", "download", "install", "download_and_install"}, true);

  Manifest vpn;
  // These get a permission each. traffic_stats is missing from the group below, so the group does
  // not grant it.
  const std::vector<std::string> vpn_single{"check_actual_vpn_status", "download_and_install_apk",
                                            "fetch_latest_mobile_release", "get_installed_apps",
                                            "get_traffic_stats", "launch_app", "start_vpn", "stop_vpn",
                                            "traffic_stats"};
  for (const auto& c : vpn_single) {
    vpn.permissions["allow-" + dashed(c)] = Permission{{c}, {}, {}};
    vpn.permissions["deny-" + dashed(c)] = Permission{{}, {c}, {}};
  }
  // The listener commands keep their camel-case names in the identifiers.
  for (const std::string c : {"registerListener", "unregisterListener"}) {
    vpn.permissions["allow-" + c] = Permission{{c}, {}, {}};
    vpn.permissions["deny-" + c] = Permission{{}, {c}, {}};
  }
  // One permission for 11 commands. open_telegram_deep_link has no permission of its own and can
  // be granted only through this group. As the manifest has no default set, a capability must name
  // its identifiers.
  vpn.permissions["allow-vpn-control"] = Permission{
      {"start_vpn", "stop_vpn", "get_traffic_stats", "check_actual_vpn_status", "registerListener",
       "unregisterListener", "get_installed_apps", "launch_app", "open_telegram_deep_link",
       "download_and_install_apk", "fetch_latest_mobile_release"},
      {},
      {}};
  all["vpn"] = vpn;
  return all;
}

Capability main_capability() {
  // For the opener both entries are needed: the first grants the command, the second supplies the
  // URL patterns. Of the process commands only restart is granted, so exit stays refused.
  return Capability{{"main"},
                    {"core:default", "deep-link:default", "opener:allow-open-url", "opener:allow-default-urls",
                     "process:allow-restart", "updater:default", "vpn:allow-vpn-control"}};
}

// Stops at the first identifier that cannot be resolved and returns nothing, so a caller never
// gets a partly filled result. error may be null and is written only on failure.
std::optional<ResolvedAcl> resolve_capabilities(const std::map<std::string, Manifest>& manifests,
                                                const std::vector<Capability>& caps, std::string* error) {
  ResolvedAcl acl;
  // Drops the "core:" prefix, as the page calls "plugin:window|title" and not
  // "plugin:core:window|title".
  auto plugin_of = [](const std::string& manifest) {
    return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
  };
  // A std::function because the lambda has to call itself by name for the members of a set.
  std::function<bool(const std::string&, const Capability&, std::set<std::string>&)> add =
      [&](const std::string& id, const Capability& cap, std::set<std::string>& seen) -> bool {
    // An identifier reached twice counts as done. This ends sets that contain each other and keeps
    // windows and scope values from being added again.
    if (!seen.insert(id).second) return true;
    // The last colon splits it, since a manifest's name may hold one: "core:window:default" is
    // "core:window" and "default".
    size_t colon = id.rfind(':');
    if (colon == std::string::npos) {
      if (error) *error = "permission identifier without a plugin: " + id;
      return false;
    }
    std::string mname = id.substr(0, colon), pid = id.substr(colon + 1);
    auto mit = manifests.find(mname);
    if (mit == manifests.end()) {
      if (error) *error = "unknown permission manifest: " + mname;
      return false;
    }
    const Manifest& m = mit->second;
    // Sets are looked up first, so a set hides a permission of the same name.
    if (auto sit = m.sets.find(pid); sit != m.sets.end()) {
      for (const auto& member : sit->second) {
        // A member without a colon belongs to the same manifest: "allow-get-current" in
        // "deep-link" becomes "deep-link:allow-get-current".
        std::string full = member.find(':') != std::string::npos ? member : mname + ":" + member;
        if (!add(full, cap, seen)) return false;
      }
      return true;
    }
    auto pit = m.permissions.find(pid);
    if (pit == m.permissions.end()) {
      if (error) *error = "unknown permission: " + id;
      return false;
    }
    const Permission& p = pit->second;
    std::string plugin = plugin_of(mname);
    for (const auto& c : p.allow) {
      // Windows are appended, so several capabilities can grant the same command to different
      // windows.
      auto& w = acl.allowed["plugin:" + plugin + "|" + c];
      w.insert(w.end(), cap.windows.begin(), cap.windows.end());
    }
    for (const auto& c : p.deny) {
      auto& w = acl.denied["plugin:" + plugin + "|" + c];
      w.insert(w.end(), cap.windows.begin(), cap.windows.end());
    }
    // Scopes are kept per plugin and not per window, so the values of all capabilities end up in
    // one list.
    if (p.allow.empty() && p.deny.empty()) {
      auto& s = acl.scopes[plugin];
      s.insert(s.end(), p.scope_allow.begin(), p.scope_allow.end());
    }
    return true;
  };
  for (const auto& cap : caps) {
    // Fresh for each capability: a shared set would skip an identifier that a second capability
    // grants to other windows.
    std::set<std::string> seen;
    for (const auto& id : cap.permissions) {
      if (!add(id, cap, seen)) return std::nullopt;
    }
  }
  return acl;
}

// Matches the whole text, going back to the latest '*' on a mismatch. For "a*c" against "a*bc" the
// star first takes nothing, then "*", then "*b", after which 'c' matches and both ends are
// reached.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // A '*' in the pattern is always a wildcard, even where the text holds a '*' too.
    if (pi < p.size() && p[pi] == '*') {
      // Remembers where the star is and where its match begins; at first it takes no characters.
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and tries the rest of the pattern again. Going back
      // to earlier stars is not needed, as the latest one can take up whatever they would.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars match nothing; any other rest needs characters the text no longer has, so
  // "main" does not match "mai".
  return pi == p.size();
}

// full_name is compared exactly, while the window's label is matched against the stored patterns.
AclDecision check_command(const ResolvedAcl& acl, const std::string& full_name, const std::string& window_label) {
  auto matches = [&](const std::map<std::string, std::vector<std::string>>& table) {
    auto it = table.find(full_name);
    if (it == table.end()) return false;
    for (const auto& pattern : it->second) {
      if (glob_match(pattern, window_label)) return true;
    }
    return false;
  };
  // Denials are read first, so a deny for this window beats an allow, whatever order the
  // permissions were listed in.
  if (matches(acl.denied)) return AclDecision::Denied;
  // A command missing from the table and one granted only to other windows get the same answer.
  return matches(acl.allowed) ? AclDecision::Allowed : AclDecision::Denied;
}

}  // namespace qv::app
