#include "host/framework.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "host/updater.hpp"
#include "host/window_events.hpp"

namespace vornik::host {

namespace {

struct Call {
    const AppContext& ctx;
    app::App& app;
    app::CommandRequest& req;
    const CallOrigin& origin;
    const Json& args;

    Host& host() { return app.host(); }
    std::string target() const {
        if (const Json* l = find_member(args, "label"); l && l->is_string()) return l->get<std::string>();
        return origin.window;
    }
    std::optional<std::string> text(std::string_view key) const {
        const Json* v = find_member(args, key);
        if (v && v->is_string()) return v->get<std::string>();
        return std::nullopt;
    }
    std::optional<bool> flag(std::string_view key) const {
        const Json* v = find_member(args, key);
        if (v && v->is_boolean()) return v->get<bool>();
        return std::nullopt;
    }
    std::optional<double> number(std::string_view key) const {
        const Json* v = find_member(args, key);
        if (v && v->is_number()) return v->get<double>();
        return std::nullopt;
    }
    void ok(const Json& v) { req.reply.ok(v); }
    void fail(std::string text) { req.reply.fail(Json(std::move(text))); }
};

Json point_json(std::optional<Point> p) { return p ? Json{{"x", p->x}, {"y", p->y}} : Json(nullptr); }
Json size_json(std::optional<Size> s) { return s ? Json{{"width", s->width}, {"height", s->height}} : Json(nullptr); }
Json bool_json(std::optional<bool> b) { return b ? Json(*b) : Json(nullptr); }

std::int32_t to_i32(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

// Listen registrations: only the close request changes what the host does (a page
// that listens decides itself whether its window closes).
struct Listeners {
    std::mutex mutex;  // guards by_id
    std::map<std::uint64_t, std::pair<std::string, std::string>> by_id;  // id → (window, event)
    std::atomic<std::uint64_t> next{1};
};
Listeners& listeners() {
    static Listeners l;
    return l;
}

bool window_listens_for_close(const std::string& window) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    for (const auto& [id, we] : l.by_id)
        if (we.first == window && we.second == kEventCloseRequested) return true;
    return false;
}

void window_command(Call& c, std::string_view cmd) {
    Host& h = c.host();
    std::string label = c.target();
    if (cmd == "get_all_windows") return c.ok(Json(h.window_labels()));
    if (cmd == "close") {
        h.request_close(label);
        return c.ok(nullptr);
    }
    if (cmd == "destroy") {
        h.destroy(label);
        return c.ok(nullptr);
    }
    if (cmd == "minimize") {
        h.minimize(label);
        return c.ok(nullptr);
    }
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        h.toggle_maximize(label);
        return c.ok(nullptr);
    }
    if (cmd == "set_focus") {
        h.focus(label);
        return c.ok(nullptr);
    }
    if (cmd == "start_dragging") {
        h.start_dragging(label);
        return c.ok(nullptr);
    }
    if (cmd == "is_maximized") return c.ok(bool_json(h.is_maximized(label)));
    if (cmd == "is_minimized") return c.ok(bool_json(h.is_minimized(label)));
    if (cmd == "is_focused") return c.ok(bool_json(h.is_focused(label)));
    if (cmd == "is_visible") return c.ok(bool_json(h.is_visible(label)));
    if (cmd == "inner_position") return c.ok(point_json(h.inner_position(label)));
    if (cmd == "outer_position") return c.ok(point_json(h.outer_position(label)));
    if (cmd == "inner_size") return c.ok(size_json(h.inner_size(label)));
    if (cmd == "outer_size") return c.ok(size_json(h.outer_size(label)));
    if (cmd == "scale_factor") {
        auto s = h.scale_factor(label);
        return c.ok(s ? Json(*s) : Json(nullptr));
    }
    if (cmd == "set_position") {
        auto x = c.number("x"), y = c.number("y");
        if (!x || !y) return c.fail("set_position: нужны числа x и y");
        h.move_window(label, Point{to_i32(*x), to_i32(*y)});
        return c.ok(nullptr);
    }
    if (cmd == "set_size") {
        auto w = c.number("width"), hh = c.number("height");
        if (!w || !hh || *w < 1 || *hh < 1) return c.fail("set_size: нужны положительные width и height");
        h.resize_window(label, Size{static_cast<std::uint32_t>(to_i32(*w)), static_cast<std::uint32_t>(to_i32(*hh))});
        return c.ok(nullptr);
    }
    c.fail(fmt::format("команда plugin:window|{} этим хостом не поддерживается", cmd));
}

void webview_command(Call& c, std::string_view cmd) {
    if (cmd == "get_all_webviews") return c.ok(Json(c.host().window_labels()));
    if (cmd != "create_webview_window")
        return c.fail(fmt::format("команда plugin:webview|{} этим хостом не поддерживается", cmd));
    // The options may come flat or under "options".
    Json merged = c.args.is_object() ? c.args : Json::object();
    if (const Json* o = find_member(c.args, "options"); o && o->is_object())
        for (auto it = o->begin(); it != o->end(); ++it) merged[it.key()] = it.value();
    Call oc{c.ctx, c.app, c.req, c.origin, merged};
    WindowOptions w;
    w.label = oc.text("label").value_or("");
    if (!valid_window_label(w.label)) return c.fail(fmt::format("недопустимая метка окна: {}", w.label));
    w.url = oc.text("url").value_or("index.html");
    w.title = oc.text("title").value_or(kProductName);
    w.width = oc.number("width").value_or(800);
    w.height = oc.number("height").value_or(600);
    w.min_width = oc.number("minWidth");
    w.min_height = oc.number("minHeight");
    w.x = oc.number("x");
    w.y = oc.number("y");
    w.resizable = oc.flag("resizable").value_or(true);
    w.focus = oc.flag("focus").value_or(true);
    if (auto skip = oc.flag("skipTaskbar")) {
        w.skip_taskbar = *skip;
    } else {
        const Json settings = current_settings();
        const Json* aux = find_member(settings, "auxInTaskbar");
        w.skip_taskbar = !(aux && aux->is_boolean() && aux->get<bool>());
    }
    auto r = c.host().create_window(w);
    if (!r) return c.fail(r.error().message());
    c.ok(nullptr);
}

void event_command(Call& c, std::string_view cmd) {
    if (cmd == "listen") {
        auto event = c.text("event");
        if (!event) return c.fail("listen: нужно имя события");
        auto& l = listeners();
        std::uint64_t id = l.next.fetch_add(1);
        {
            std::lock_guard lock(l.mutex);
            l.by_id[id] = {c.origin.window, *event};
        }
        if (*event == kEventCloseRequested) c.host().set_close_interception(c.origin.window, true);
        return c.ok(id);
    }
    if (cmd == "unlisten") {
        const Json* idv = find_member(c.args, "eventId");
        if (!idv || !idv->is_number_integer()) return c.ok(nullptr);
        auto& l = listeners();
        bool was_close = false;
        {
            std::lock_guard lock(l.mutex);
            if (auto it = l.by_id.find(idv->get<std::uint64_t>()); it != l.by_id.end() && it->second.first == c.origin.window) {
                was_close = it->second.second == kEventCloseRequested;
                l.by_id.erase(it);
            }
        }
        if (was_close && !window_listens_for_close(c.origin.window)) c.host().set_close_interception(c.origin.window, false);
        return c.ok(nullptr);
    }
    if (cmd == "emit" || cmd == "emit_to") {
        auto event = c.text("event");
        // Pages talk to each other only through their own messages; the core's events
        // (session data, prompts) cannot be forged by a page.
        if (!event || !event->starts_with(kWindowMessagePrefix))
            return c.fail(fmt::format("событие {} не является сообщением окон", event.value_or("")));
        Json payload = Json(nullptr);
        if (const Json* p = find_member(c.args, "payload")) payload = *p;
        if (cmd == "emit") {
            c.host().emit(*event, payload);
        } else {
            std::string target;
            if (const Json* t = find_member(c.args, "target")) {
                if (t->is_string()) target = t->get<std::string>();
                else if (const Json* l = find_member(*t, "label"); l && l->is_string()) target = l->get<std::string>();
            }
            if (target.empty()) return c.fail("emit_to: нужна метка окна target");
            c.host().emit_to(target, *event, payload);
        }
        return c.ok(nullptr);
    }
    c.fail(fmt::format("команда plugin:event|{} этим хостом не поддерживается", cmd));
}

std::vector<FileFilter> filters_of(const Json& args) {
    std::vector<FileFilter> out;
    const Json* fs = find_member(args, "filters");
    if (!fs || !fs->is_array()) return out;
    for (const auto& f : *fs) {
        FileFilter filter;
        filter.name = member_string(f, "name").value_or("");
        if (const Json* ex = find_member(f, "extensions"); ex && ex->is_array())
            for (const auto& e : *ex)
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        out.push_back(std::move(filter));
    }
    return out;
}

}  // namespace

// The interface may send the nested shapes of the framework's own JavaScript API:
// dialog options under "options", positions and sizes under {"value": {"Physical":
// {...}}}, and custom message buttons as {"OkCustom": ok} or {"OkCancelCustom": [ok,
// cancel]}. They are laid flat here so that every handler reads one shape.
Json flatten_framework_args(const Json& args) {
    Json out = args;
    if (const Json* o = find_member(args, "options"); o && o->is_object())
        for (const auto& [k, v] : o->items())
            if (!out.contains(k)) out[k] = v;
    if (const Json* v = find_member(args, "value"); v && v->is_object()) {
        const Json* inner = find_member(*v, "Physical");
        if (!inner) inner = find_member(*v, "Logical");
        if (inner && inner->is_object())
            for (const auto& [k, val] : inner->items()) out[k] = val;
    }
    if (const Json* b = find_member(args, "buttons"); b && b->is_object()) {
        if (auto ok = member_string(*b, "OkCustom")) {
            out["okLabel"] = *ok;
            out["buttons"] = "Ok";
        } else if (const Json* pair = find_member(*b, "OkCancelCustom");
                   pair && pair->is_array() && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_string()) {
            out["okLabel"] = (*pair)[0];
            out["cancelLabel"] = (*pair)[1];
            out["buttons"] = "OkCancel";
        } else {
            out.erase("buttons");
        }
    }
    return out;
}

namespace {

void dialog_command(Call& c, std::string_view cmd) {
    app::CommandReply reply = c.req.reply;
    if (cmd == "message") {
        MessageDialog d;
        d.window = c.origin.window;
        d.text = c.text("message").value_or("");
        d.title = c.text("title").value_or(kProductName);
        auto kind = c.text("kind").value_or("info");
        d.kind = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
        d.ok_label = c.text("okLabel").value_or("");
        d.cancel_label = c.text("cancelLabel").value_or("");
        auto buttons = c.text("buttons").value_or("");
        d.question = buttons == "YesNo";
        if (buttons == "OkCancel" && d.cancel_label.empty()) d.cancel_label = "Cancel";
        c.host().show_message(d, [reply](bool ok) mutable { reply.ok(Json(ok)); });
        return;
    }
    if (cmd == "open" || cmd == "save") {
        FileDialog d;
        d.window = c.origin.window;
        d.kind = cmd == "open" ? FileDialogKind::Open : FileDialogKind::Save;
        d.title = c.text("title").value_or("");
        d.directory = cmd == "open" && c.flag("directory").value_or(false);
        d.multiple = cmd == "open" && c.flag("multiple").value_or(false);
        d.filters = filters_of(c.args);
        d.default_path = c.text("defaultPath").value_or("");
        bool multiple = d.multiple;
        c.host().show_file_dialog(d, [reply, multiple](std::optional<std::vector<std::string>> paths) mutable {
            if (!paths || paths->empty()) return reply.ok(Json(nullptr));
            if (multiple) return reply.ok(Json(*paths));
            reply.ok(Json(paths->front()));
        });
        return;
    }
    c.fail(fmt::format("команда plugin:dialog|{} этим хостом не поддерживается", cmd));
}

}  // namespace

void forget_window_listeners(std::string_view label) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.by_id, [&](const auto& kv) { return kv.second.first == label; });
}

bool valid_window_label(std::string_view label) {
    if (label.empty()) return false;
    for (char ch : label) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (!(std::isalnum(u) && u < 0x80) && ch != '-' && ch != '/' && ch != ':' && ch != '_') return false;
    }
    return true;
}

std::optional<std::string> app_relative_url(std::string_view url, std::string_view app_origin) {
    std::string_view rest = url;
    if (rest.find("://") != std::string_view::npos) {
        if (!rest.starts_with(app_origin)) return std::nullopt;
        rest.remove_prefix(app_origin.size());
        if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::nullopt;  // "vornik://localhostevil"
    } else if (rest.starts_with("//") || rest.find(':') < rest.find_first_of("/?#")) {
        return std::nullopt;  // scheme-relative or another scheme ("javascript:…")
    }
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string out(rest);
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    return out;
}

void handle_framework_request(const AppContext& ctx, app::App& app, app::CommandRequest&& request,
                              const CallOrigin& origin) {
    const std::string& name = request.name;
    auto allowed = check_command(ctx.acl, name, origin);
    if (!allowed) return request.reply.fail(Json(allowed.error().message()));
    static const Json kEmpty = Json::object();
    const Json& args = std::holds_alternative<Json>(request.payload) ? std::get<Json>(request.payload) : kEmpty;
    const Json flat = flatten_framework_args(args.is_object() ? args : kEmpty);
    Call c{ctx, app, request, origin, flat};

    std::string_view rest = std::string_view(name).substr(std::string_view("plugin:").size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return c.fail(fmt::format("Command {} not found", name));
    std::string_view plugin = rest.substr(0, bar), cmd = rest.substr(bar + 1);

    if (plugin == "window") return window_command(c, cmd);
    if (plugin == "webview") return webview_command(c, cmd);
    if (plugin == "event") return event_command(c, cmd);
    if (plugin == "dialog") return dialog_command(c, cmd);
    if (plugin == "process") {
        if (cmd == "exit") {
            auto code = c.number("code").value_or(0);
            app.exit(to_i32(code));
            return c.ok(nullptr);
        }
        if (cmd == "restart") {
            app.host().request_restart();
            return c.ok(nullptr);
        }
    }
    if (plugin == "app") {
        if (cmd == "version" || cmd == kToolkitVersionCommand) return c.ok(ctx.version);
        if (cmd == "name") return c.ok(ctx.product_name);
        if (cmd == "identifier") return c.ok(ctx.identifier);
        if (cmd == "supports_multiple_windows") return c.ok(true);
    }
    if (plugin == "updater") return handle_updater_command(ctx, app, cmd, std::move(request.reply));
    c.fail(fmt::format("команда {} этим хостом не поддерживается", name));
}

void route_request(const app::CommandTable& table, const AppContext& ctx, app::App& app, app::CommandRequest&& request,
                   const CallOrigin& origin) {
    if (request.name.starts_with("plugin:")) return handle_framework_request(ctx, app, std::move(request), origin);
    // The program's own commands run local programs, write files and open sessions:
    // only the interface's own pages in the windows the grant names may call them.
    if (!app_command_allowed(origin))
        return request.reply.fail(Json(fmt::format("Command {} not allowed by ACL", request.name)));
    app::handle_request(table, app, std::move(request));
}

}  // namespace vornik::host
