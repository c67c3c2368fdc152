// bookdrop: start-up in a fixed order, then serve until the process is ended.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "access/access_check.hpp"
#include "config/app.hpp"
#include "config/dotenv.hpp"
#include "config/setting.hpp"
#include "config/startup_error.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "journal/logging_setup.hpp"
#include "logging/log_secrets.hpp"
#include "page/page_route.hpp"
#include "resumable/expiry_sweep.hpp"
#include "resumable/resumable_uploads.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/suppressed_records.hpp"
#include "runtime/termination.hpp"
#include "upload/named_temp_files.hpp"
#include "upload/requested_digests.hpp"
#include "upload/upload_file.hpp"

namespace asio = boost::asio;
using namespace bookdrop;

namespace {

// Start-up failures end the process at once: worker threads are already running and are never
// joined.
[[noreturn]] void stop(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The token, then the digest fields, come first, so a refused upload logs none of the upload's own
// lines and its body is never asked for.
asio::awaitable<http::Response> checked_upload(http::Request& request, const App& shared_app,
                                               const AccessCheck& access,
                                               const ResumableUploads& resumable) {
    App app(shared_app);
    app.logging.attribute_to(request.client_address);
    if (auto refusal = access.refusal(request, app.logging)) co_return std::move(*refusal);
    auto digests = requested_digests(request, app.logging);
    if (auto* invalid = std::get_if<http::Response>(&digests)) co_return std::move(*invalid);
    if (ResumableUploads::requested(request.headers)) {
        co_return co_await resumable.create(request, std::move(app));
    }
    co_return co_await upload_file(request, std::move(app),
                                   std::move(std::get<DigestCheck>(digests)));
}

// A path naming no upload of this library is another path: 404 for every method, before the
// token is looked at. Every request on an upload needs the token, and well-formed digest fields,
// as well.
asio::awaitable<http::Response> checked_resource(http::Request& request, const App& shared_app,
                                                 const AccessCheck& access,
                                                 const ResumableUploads& resumable) {
    if (!co_await resumable.names_an_upload(request)) co_return http::Response::empty(404);
    const auto action = ResumableUploads::action_for(request.method);
    if (!action) {
        http::Response response = http::Response::empty(405);
        response.headers.emplace_back("Allow", std::string(ResumableUploads::allowed));
        co_return response;
    }
    App app(shared_app);
    app.logging.attribute_to(request.client_address);
    if (auto refusal = access.refusal(request, app.logging)) co_return std::move(*refusal);
    auto digests = requested_digests(request, app.logging);
    if (auto* invalid = std::get_if<http::Response>(&digests)) co_return std::move(*invalid);
    co_return co_await (resumable.*action)(request, std::move(app));
}

// Whatever a client sends, these never reach the log in their own spelling.
void name_secrets() {
    for (const char* setting : {"UPLOAD_TOKEN", "KAVITA_API_KEY"}) {
        if (auto value = lookup_setting(setting)) name_log_secret(*value);
    }
}

// Loopback unless TRUSTED_PROXIES names others; a setting that names nothing usable stops start-up.
http::TrustedProxies trusted_proxies() {
    const auto value = lookup_setting("TRUSTED_PROXIES");
    if (!value || value->empty()) return http::TrustedProxies::loopback();
    auto parsed = http::TrustedProxies::parse(*value);
    if (!parsed) throw StartupError("TRUSTED_PROXIES: " + parsed.error());
    return *parsed;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<asio::io_context> workers;
    std::optional<asio::io_context> main_context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_workers;
    std::optional<IoThreads> worker_threads;
    try {
        workers.emplace();
        main_context.emplace(1);
        keep_workers.emplace(workers->get_executor());
        worker_threads.emplace(*workers, available_processors());
    } catch (const std::system_error& error) {
        stop(std::string("Failed building the Runtime: ") + error.what());
    }

    if (auto loaded = load_dotenv(); !loaded) {
        stop("Failed loading the .env file: " + loaded.error().describe());
    }

    try {
        setup_logging();
        name_secrets();

        App app;
        app.init_directories();
        app.book_metadata = book_metadata_from_setting();

        auto access = std::make_shared<const AccessCheck>(UploadToken::from_setting());
        // Unfinished resumable uploads live beside the library's folders, hidden from Kavita.
        const std::string uploads_folder = *lookup_setting("ROOT_DIRECTORY") + "/.uploads";
        auto store = std::make_shared<UploadStore>(uploads_folder);
        sweep_expired(*store, app.logging);
        auto resumable = std::make_shared<const ResumableUploads>(
            store, token_seal_for(access->token_sha256(), uploads_folder));

        auto shared_app = std::make_shared<const App>(std::move(app));
        http::Router router;
        router.trust(trusted_proxies());
        router.add("POST", "/upload",
                   [shared_app, access, resumable](http::Request& request) -> asio::awaitable<http::Response> {
                       return checked_upload(request, *shared_app, *access, *resumable);
                   });
        router.add_any_under(std::string(ResumableUploads::resource_prefix),
                             [shared_app, access, resumable](http::Request& request) {
                                 return checked_resource(request, *shared_app, *access, *resumable);
                             });
        if (page::upload_page_enabled()) {
            router.add("GET", "/", page::serve_page);
            router.add("HEAD", "/", page::serve_page);
        }

        const http::ServerLimits limits = http::server_limits_from_settings();
        auto acceptor = http::open_listener(main_context->get_executor(), "[::]", "3000");
        end_on_termination(*main_context, [store] {
            named_temp_files::remove_all();
            store->checkpoint_running_appends();
        });
        asio::co_spawn(*main_context, sweep_regularly(store, shared_app->logging), asio::detached);
        asio::co_spawn(*main_context, report_suppressed_records(shared_app->logging),
                       asio::detached);
        asio::co_spawn(
            *main_context,
            http::accept_loop(std::move(acceptor), workers->get_executor(), router, limits),
            asio::detached);
        main_context->run();
    } catch (const StartupError& error) {
        stop(error.what());
    } catch (const std::system_error& error) {
        stop(error.what());
    }
    return 1;
}
