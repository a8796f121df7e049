#include "host/context.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <stdexcept>

#include <png.h>

#include "core/sys_error.hpp"

#ifndef VORNIK_UPDATE_ENDPOINT
#define VORNIK_UPDATE_ENDPOINT "https://updates.vornik.dev/updates/latest.json"
#endif
#ifndef VORNIK_UPDATE_PUBKEY
#define VORNIK_UPDATE_PUBKEY ""
#endif

namespace vornik::host {

namespace {

std::atomic<const AppContext*> g_context{nullptr};

[[noreturn]] void unwrap_failed(const std::string& why) {
    throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " + why);
}

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = kProductName;
    w.width = 1280;
    w.height = 800;
    w.min_width = 900;
    w.min_height = 560;
    w.decorations = false;
    w.shadow = false;
    w.drag_drop = false;
    w.background = Rgba{13, 17, 23, 255};
    return w;
}

BundleConfig bundle() {
    BundleConfig b;
    b.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    b.license_file = "../LICENSE";
    b.external_bins = {"binaries/vornik-rdp"};
    b.rpm_release = "1";
    b.macos_minimum = "10.13";
    b.dmg_window = Size{660, 400};
    b.dmg_app_position = Point{180, 170};
    b.dmg_applications_link = Point{480, 170};
    b.ios_minimum = "15.0";
    b.android_min_sdk = 24;
    return b;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    Url u;
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("relative URL without a base");
    u.scheme = std::string(text.substr(0, sep));
    for (char c : u.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
    std::string_view rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty()) return fail("empty host");
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) return fail("invalid port number");
        u.port = static_cast<std::uint16_t>(v);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return fail("empty host");
    u.host = std::string(authority);
    return u;
}

std::optional<IconImage> decode_icon(std::span<const unsigned char> png) {
    if (png.empty()) return std::nullopt;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        png_image_free(&image);
        return std::nullopt;
    }
    IconImage icon;
    icon.width = image.width;
    icon.height = image.height;
    icon.rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return icon;
}

AppContext build_context(const ContextInputs& inputs) {
    AppContext ctx;
    AppConfig& c = ctx.config;
    c.product_name = kProductName;
    c.version = kAppVersion;
    c.identifier = kIdentifier;
    c.windows.push_back(main_window());
    c.security.csp = kContentSecurityPolicy;
    auto dev = parse_url("http://127.0.0.1:1420/");
    if (!dev) unwrap_failed(dev.error().message());
    c.build.dev_url = *dev;
    c.build.frontend_dist = "../dist";
    c.bundle = bundle();
    Json updater = Json::object();
    updater["endpoints"] = Json::array();
    if (std::string_view(VORNIK_UPDATE_ENDPOINT).size() > 0) updater["endpoints"].push_back(VORNIK_UPDATE_ENDPOINT);
    updater["pubkey"] = VORNIK_UPDATE_PUBKEY;
    c.plugins = Json{{"updater", updater}};

    ctx.assets = inputs.assets;
    ctx.icon_png = inputs.icon_png;
    ctx.default_window_icon = decode_icon(inputs.icon_png);

    ctx.product_name = c.product_name;
    ctx.version = c.version;
    ctx.identifier = c.identifier;
    ctx.package.name = kProductName;
    auto v = SemVer::parse(std::string(kAppVersion));
    if (!v) unwrap_failed(v.error().message());
    ctx.package.version = *v;

    ctx.catalog = build_permission_catalog();
    ctx.acl = resolve_window_permissions(ctx.catalog);
    return ctx;
}

void set_current_context(const AppContext* ctx) { g_context.store(ctx); }
const AppContext* current_context() { return g_context.load(); }

namespace {
struct Job {
    ContextInputs inputs;
    std::optional<AppContext> ctx;
    std::string error;
};

void* run_builder(void* arg) {
    auto* job = static_cast<Job*>(arg);
    try {
        job->ctx = build_context(job->inputs);
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}
}  // namespace

AppContext build_context_on_big_stack(const ContextInputs& inputs) {
    constexpr std::size_t kStackBytes = 8 * 1024 * 1024;  // the builder's generated code is deep
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    Job job;
    job.inputs = inputs;
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, run_builder, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(rc).c_str());
        std::abort();
    }
    pthread_setname_np(tid, "create-context");
    pthread_join(tid, nullptr);
    if (!job.ctx) {
        std::fprintf(stderr, "the generated context panicked during creation: %s\n", job.error.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.ctx);
}

}  // namespace vornik::host
