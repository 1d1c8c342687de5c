/*
 * Runs the server program's command line: the first word picks a command, which gets the remaining
 * words and returns an Error that becomes the exit status and one line on env.err. Serving builds
 * the store, mailer, push sender, HTTP server and service in one function, joins them by
 * references and raw pointers, and then blocks in the event loop until a signal stops it. The
 * user, token and limits commands open the same store themselves, make one change or print one
 * listing, and return. Results such as tokens, links and lists go to env.out and remarks to
 * env.err, so a script can capture the result alone. After a change that can end credentials, a
 * command also wakes a server running on the same SQLite file.
 */
#include "server/commands.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>

#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/text.h"
#include "server/api/service.h"
#include "server/api/session.h"
#include "server/api/signin.h"
#include "server/auth/secrets.h"
#include "server/auth/sign_in_link.h"
#include "server/http/server.h"
#include "server/log.h"
#include "server/mail/address.h"
#include "server/mail/mailer.h"
#include "server/owner.h"
#include "server/push/p256.h"
#include "server/push/sender.h"
#include "server/push/vapid.h"
#include "server/qr_code.h"
#include "server/settings.h"
#include "server/store/migrate.h"
#include "server/store/open_store.h"
#include "server/store/pg_store.h"
#include "server/store/wake.h"
#include "server/version.h"
#include "server/wake_listener.h"
#include "server/wake_socket.h"

namespace qp::server {
namespace {

// Goes to env.out with status 0 when help is asked for, and to env.err with status 2 when no
// command is given. The text is written by hand, apart from the flag parsing, so a new flag,
// default or limit has to be added here as well.
const char* const kUsage =
    R"(quillpost-server - the self-hosted service of quillpost

Usage:
  quillpost-server serve [--config FILE] [--listen HOST:PORT] [--db PATH|URL] [--public-url URL]
                         [--mail-dir DIR | --smtp-url URL --mail-from ADDRESS] [--open-signup]
                         [--question-ttl SECONDS] [--retention DAYS] [--no-resume]
                         [--tls-cert FILE --tls-key FILE] [--trust-proxy]
                         [--post-burst N] [--post-rate N] [--max-client-connections N]
                         [--max-user-streams N] [--max-user-polls N] [--max-client-holds N]
                         [--db-connections N] [--log-level LEVEL]
                         [--push-contact mailto:ADDRESS|https:URL] [--push-allow-private]
  quillpost-server user add EMAIL          add a user who may sign in
  quillpost-server user remove EMAIL       remove a user and everything of theirs
  quillpost-server user list
  quillpost-server user link EMAIL [--public-url URL]
                                           print a sign-in link for one browser
                                           (one use, 15 minutes; adds the user
                                           if needed), on a terminal also as a
                                           QR code
  quillpost-server token create EMAIL [--name NAME] [--scope agent|full]
                                           make an API token (adds the user if needed)
  quillpost-server token list EMAIL
  quillpost-server token revoke EMAIL NAME
  quillpost-server limits clear EMAIL|ADDRESS
                                           forget the sign-in limits of an e-mail
                                           address (its codes, its device links)
                                           or of a client's IP address (an IPv6
                                           address: its /64)
  quillpost-server migrate --from PATH --to postgres://…
                                           copy a SQLite database into an empty
                                           PostgreSQL one, ids, keys and secrets kept
  quillpost-server version

Every other command takes --db PATH (default: $XDG_DATA_HOME/quillpost/server.db,
else ~/.local/share/quillpost/server.db), or --db postgres://USER@HOST/DB
for a PostgreSQL database that several instances share (libpq's PG*
variables, such as PGPASSWORD, fill in what the URL leaves out), and
--config FILE, a settings file of key=value lines named as serve's flags
with _ for - (public_url=URL, open_signup=true); flags win over the file
(the admin commands take only its db, user link also its public_url). Without --smtp-url, sign-in codes
are written as .eml files to the mail directory (default: mail/ beside the
database file, or where the default file would be). The SMTP password may
come from QUILLPOST_SMTP_PASSWORD.
--log-level is error, warn, info (default) or debug. Web Push to the web
app's browsers is on with --push-contact (the address push services may
write to); --push-allow-private lets subscriptions point at loopback,
private and link-local addresses (tests, private push services).
)";

// A null writer discards the text. The result of the write is dropped on purpose: output that
// cannot be written does not change a command's exit status.
void print(Writer* w, std::string_view text) {
  if (w != nullptr) (void)w->write(text);
}

// Gives an empty string when neither variable is set, which callers must turn into an error. An
// empty XDG_DATA_HOME counts as unset: with HOME=/home/me the result is
// /home/me/.local/share/quillpost/server.db.
std::string defaultDbPath(const CommandEnv& env) {
  std::string data = env.getenv("XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = env.getenv("HOME");
    if (home.empty()) return "";
    data = home + "/.local/share";
  }
  return data + "/quillpost/server.db";
}

// After a command ended credentials of the user (a token revoked or
// replaced, the user removed): a server on the same SQLite file ends the
// streams and polls held with them. On PostgreSQL the store's own wake-up
// reaches every instance.
Error credentialsEnded(const std::string& db, int64_t userId) {
  if (isPostgresUrl(db)) return nullptr;
  // The change in the store already stands when this is sent, so an error from here makes the
  // command fail without undoing the change.
  return sendWake(db, credentialsWake(userId));
}

// Opens the store that --db names (a SQLite path or a PostgreSQL URL), or
// the default SQLite file; used gets what was opened.
Result<std::unique_ptr<Store>> openDb(const std::string& flagDb, const CommandEnv& env, std::string* used) {
  std::string db = flagDb.empty() ? defaultDbPath(env) : flagDb;
  if (db.empty()) return newError("no database path: set --db, XDG_DATA_HOME or HOME");
  // Set before the owner check and the opening, so it holds the chosen path or URL even when those
  // fail. Callers need it because the default path is worked out here.
  if (used != nullptr) *used = db;
  // The check compares the database with the effective user and comes before openStore, so a
  // refusal ends the command before the file is opened. A PostgreSQL URL names no local file to
  // check.
  if (!isPostgresUrl(db)) {
    if (Error e = checkDatabaseOwner(db, geteuid())) return e;
  }
  return openStore(db);
}

// Milliseconds from the clock the service itself uses, so times written by an admin command can be
// compared with those a running server writes.
Millis wallNow() { return ServiceClock::real().wall(); }

// Splits HOST:PORT (an IPv6 host in brackets).
Error splitListen(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, so the colons inside an IPv6 host stay in the host:
  // [::1]:8080 gives the host ::1, without its brackets, and the port 8080.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return usagef("--listen must be HOST:PORT, e.g. 127.0.0.1:8080");
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = text.substr(colon + 1);
  // The length and digit tests come before std::stoi, which would throw on text without digits or
  // on a number too large for int. At most 99999 reaches it, and the last test then refuses
  // whatever is above 65535. Port 0 passes: the system picks a free port.
  if (host.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    return usagef("--listen must be HOST:PORT with a port from 0 to 65535, e.g. 127.0.0.1:8080");
  }
  port = std::stoi(p);
  return nullptr;
}

// Lets the process hold as many connections as the hard limit allows.
void raiseFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    // The result is not looked at: if the limit cannot be raised, the server still starts, with
    // the soft limit it had.
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Blocks until SIGINT or SIGTERM has stopped the server. The flags are checked before the store is
// opened, so a usage error found there leaves no database or mail directory behind; the public URL
// is checked later, since its default needs the bound port. The order of the local variables
// matters: they are destroyed in reverse, so whatever another object points to must be declared
// before it.
Error serve(const std::vector<std::string>& args, const CommandEnv& env) {
  std::vector<std::string> words;
  auto parsed = parseServeFlags(args, &words);
  if (!parsed.ok()) return parsed.err();
  const ServeFlags& f = parsed.value();
  if (!words.empty()) return usagef("serve takes no words, only flags (got %q)", {words[0]});
  std::string host;
  int port = 0;
  if (Error e = splitListen(f.listen, host, port)) return e;
  if (!f.smtpUrl.empty() && !f.mailDir.empty()) return usagef("--mail-dir and --smtp-url exclude each other");
  if (!f.smtpUrl.empty() && f.mailFrom.empty()) return usagef("--smtp-url needs --mail-from ADDRESS");
  // Unequal when exactly one of the two is given; both or neither pass.
  if (f.tlsCert.empty() != f.tlsKey.empty()) return usagef("--tls-cert and --tls-key go together");
  if (f.questionTtl < 1) return usagef("--question-ttl must be at least 1 second");
  if (f.retention < 1) return usagef("--retention must be at least 1 day");
  if (f.postBurst < 1) return usagef("--post-burst must be at least 1");
  if (f.postRate < 0) return usagef("--post-rate must not be negative (0 turns the limit off)");
  if (f.maxClientConnections < 1) return usagef("--max-client-connections must be at least 1");
  if (f.maxUserStreams < 1 || f.maxUserPolls < 1 || f.maxClientHolds < 1) {
    return usagef("--max-user-streams, --max-user-polls and --max-client-holds must be at least 1");
  }
  if (f.dbConnections < 1 || f.dbConnections > 64) return usagef("--db-connections must be from 1 to 64");
  if (!f.pushContact.empty() && !push::isVapidContact(f.pushContact)) {
    return usagef("--push-contact must be a mailto: or https: URL (got %q)", {f.pushContact});
  }
  auto level = parseLogLevel(f.logLevel);
  if (!level.ok()) return usagef("%v", {level.err()});

  Logger log(env.err, level.value());
  std::string dbPath;
  auto store = openDb(f.db, env, &dbPath);
  if (!store.ok()) return store.err();

  std::unique_ptr<Mailer> mailer;
  std::string from = f.mailFrom.empty() ? kDefaultMailFrom : f.mailFrom;
  if (!f.smtpUrl.empty()) {
    SmtpSettings s;
    s.url = f.smtpUrl;
    s.from = from;
    s.password = env.getenv("QUILLPOST_SMTP_PASSWORD");
    auto m = newSmtpMailer(s);
    if (!m.ok()) return m.err();
    mailer = std::move(m.value());
  } else {
    // Beside the SQLite file; with PostgreSQL, where the default file
    // would be.
    std::string dir = f.mailDir;
    if (dir.empty()) {
      std::string beside = isPostgresUrl(dbPath) ? defaultDbPath(env) : dbPath;
      if (beside.empty()) return newError("no mail directory: set --mail-dir, XDG_DATA_HOME or HOME");
      // A database at /srv/q/server.db puts the mail in /srv/q/mail.
      dir = dirOf(beside) + "/mail";
    }
    auto m = newMailDirMailer(dir, from);
    if (!m.ok()) return m.err();
    mailer = std::move(m.value());
  }

  raiseFileLimit();
  // The 1 tells Asio that a single thread runs this context, the one that calls io.run() below. A
  // handler that blocks therefore holds up the other connections, which is why store calls and
  // mail run elsewhere.
  asio::io_context io(1);
  // One thread for sending mail, so a slow mail server delays other mails but not requests.
  // Declared after mailer, so on an early return the pool is stopped and joined before the mailer
  // its jobs use is destroyed.
  asio::thread_pool mailPool(1);
  ServiceSetup setup;
  // Refers into setup, so the origin and cookie settings filled in further down still reach the
  // service. It must not be used after setup is moved into Service::open.
  ServiceSettings& settings = setup.settings;
  settings.openSignup = f.openSignup;
  settings.questionTtlSeconds = f.questionTtl;
  settings.retentionDays = f.retention;
  settings.resume = !f.noResume;
  settings.trustProxy = f.trustProxy;
  settings.postBurst = static_cast<double>(f.postBurst);
  settings.postRate = static_cast<double>(f.postRate);
  settings.dbConnections = static_cast<size_t>(f.dbConnections);
  settings.holdLimits = HoldLimits{static_cast<size_t>(f.maxUserStreams), static_cast<size_t>(f.maxUserPolls),
                                   static_cast<size_t>(f.maxClientHolds)};
  // The service gets a plain pointer to the mailer and a function that queues a job on the pool;
  // both stay owned by this function.
  setup.mail = {mailer.get(), [&mailPool](std::function<void()> job) { asio::post(mailPool, std::move(job)); }};
  // Web Push: the key pair made at the first start and kept since.
  std::unique_ptr<push::PushSender> pushSender;
  if (!f.pushContact.empty()) {
    // A candidate is made at each start with push on and handed to the store, which answers with
    // the key to use. The code below takes that answer and not the candidate: browsers bind a push
    // subscription to the public key it was made with, so a different key would cut off the
    // existing subscriptions.
    auto fresh = push::P256Key::generate();
    if (!fresh.ok()) return fresh.err();
    auto pem = store.value()->vapidKey(fresh.value().toPem());
    if (!pem.ok()) return pem.err();
    auto key = push::P256Key::fromPem(pem.value());
    if (!key.ok()) return wrapError("the stored push key: ", key.err());
    push::PushSenderOptions po;
    po.contact = f.pushContact;
    po.allowPrivate = f.pushAllowPrivate;
    // The clock gives milliseconds and the sender wants whole seconds: 1700000000123 becomes
    // 1700000000.
    po.unixNow = [] { return ServiceClock::real().wall() / 1000; };
    pushSender = std::make_unique<push::PushSender>(key.value(), po, env.getenv);
    // A plain pointer again: pushSender is declared before the service and so outlives it. When
    // push is off, setup.push keeps its defaults.
    setup.push = {pushSender.get(), key.value().publicPoint(), f.pushAllowPrivate};
  }
  // The listener first: the origin comes from its address. Its routes
  // are added below, before it starts.
  Router router;
  HttpSettings httpSettings;
  httpSettings.maxConnectionsPerClient = static_cast<size_t>(f.maxClientConnections);
  HttpServer http(io, router, log, httpSettings);
  if (!f.tlsCert.empty()) {
    // Done before listening, so a certificate or key that cannot be used ends the start before the
    // port is taken, and http.tls() is settled when the scheme is chosen.
    if (Error e = http.useTls(f.tlsCert, f.tlsKey)) return e;
  }
  // Gives the port really bound, which differs from the one asked for when that was 0. The
  // addresses printed below use this value.
  auto bound = http.listen(host, port);
  if (!bound.ok()) return bound.err();
  std::string scheme = http.tls() ? "https://" : "http://";
  // Puts back the brackets that splitListen took off, since a URL needs them around an IPv6 host:
  // ::1 becomes [::1].
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string url = scheme + hostPart + ":" + std::to_string(bound.value());
  // Without --public-url, the address listened on serves as the public one. Trailing slashes are
  // cut because the text added after it brings its own.
  std::string publicUrl = f.publicUrl.empty() ? url : f.publicUrl;
  while (publicUrl.size() > 1 && publicUrl.back() == '/') publicUrl.pop_back();
  settings.origin = originOf(publicUrl);
  if (settings.origin.empty()) return usagef("--public-url must be an http:// or https:// URL (got %q)", {publicUrl});
  // Also true when this server speaks plain HTTP but the public address is https, as behind a
  // proxy that ends TLS. Browsers see only the public side, and it decides whether a cookie marked
  // Secure can be used.
  settings.secureCookies = http.tls() || settings.origin.starts_with("https://");
  setup.connections = [&http] { return http.connectionCount(); };
  // Takes over setup, so the settings have to be complete by now. The service keeps working on the
  // store and log declared above.
  auto opened = Service::open(io.get_executor(), *store.value(), log, std::move(setup));
  if (!opened.ok()) return opened.err();
  Service& service = *opened.value();
  service.addRoutes(router);
  http.setObserver(
      [&service](std::string_view route, int code, std::chrono::microseconds) { service.countRequest(route, code); });

  print(env.err, "quillpost-server: database " + describeDb(dbPath) + "\n");
  print(env.err, "quillpost-server: sign-in codes go to the " + mailer->describe() + "\n");
  print(env.err, "quillpost-server: listening on " + url + "\n");
  print(env.err, "quillpost-server: the web app is at " + publicUrl + "/\n");
  print(env.err, f.pushContact.empty()
                     ? std::string("quillpost-server: Web Push is off (turn it on with --push-contact)\n")
                     : "quillpost-server: Web Push is on, contact " + f.pushContact + "\n");
  print(env.err, "quillpost-server: connect the program with: quillpost login --api-url " + publicUrl + "\n");

  // The service starts before the HTTP server, so the first request finds it started.
  service.start();
  http.start();
  // Several instances on one PostgreSQL database: the others' changes wake
  // this one's held polls and event streams.
  std::unique_ptr<WakeListener> wakes;
  // On SQLite, the admin commands beside it wake it through a socket.
  std::unique_ptr<WakeSocket> commandWakes;
  if (isPostgresUrl(dbPath)) {
    wakes = std::make_unique<WakeListener>(io.get_executor(), dbPath, service.hub(), log);
    wakes->start();
  } else {
    commandWakes = std::make_unique<WakeSocket>(io.get_executor(), service.hub(), log);
    // A failure here still ends the start cleanly with an error: io.run() has not been called, so
    // no handler on io has run yet.
    if (Error e = commandWakes->start(dbPath)) return e;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Waits for one signal. The set stays registered while the server stops, so a further SIGINT or
  // SIGTERM is caught and does not cut the stop short.
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    log.info(sig == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
    // Everything with work pending on io has to be told to stop, the wake-up listeners included:
    // io.run() returns only when no work is left, so one forgotten wait would keep the process
    // alive.
    service.stop();
    if (wakes) wakes->stop();
    if (commandWakes) commandWakes->stop();
    http.stop([&log] { log.info("stopped"); });
  });
  io.run();
  // Waits for the mail jobs already queued, so a sign-in code asked for just before the stop is
  // still handed to the mailer.
  mailPool.join();
  return nullptr;
}

// Prints a one-time sign-in link for email's browser (the user added if
// needed): the page at the link's fragment starts a browser session with
// it. Last line: the link; before it, on a terminal, its QR code.
Error printSignInLink(Store& s, const std::string& email, const std::string& publicUrl, const CommandEnv& env) {
  // One reading of the clock serves both the user's creation and the link's end, which is now + 15
  // * 60 * 1000 = now + 900000 ms.
  Millis now = wallNow();
  auto user = s.addUser(email, now);
  if (!user.ok()) return user.err();
  auto link = makeSignInLink(s, user.value().first.id, publicUrl, now + kCommandLinkLife);
  if (!link.ok()) return link.err();
  // Output that is piped or captured gets the link alone, without the QR code's characters.
  if (env.outIsTerminal) {
    auto qr = makeQrCode(link.value());
    if (!qr.ok()) return qr.err();
    print(env.out, qrTerminalText(qr.value()));
  }
  // The 15 minutes are written out here and in the usage text: a change of kCommandLinkLife has to
  // be made in both places too.
  print(env.err, "A sign-in link for " + email + ": it signs one browser in, once, within 15 minutes.\n");
  print(env.out, link.value() + "\n");
  return nullptr;
}

// Words and flags are checked before the settings file is read and the store opened, so a mistyped
// command touches no database.
Error userCommand(const std::vector<std::string>& args, const CommandEnv& env) {
  FlagSet fs;
  std::string db;
  std::string config;
  std::string publicUrl;
  fs.stringVar(&db, "db");
  fs.stringVar(&config, "config");
  fs.stringVar(&publicUrl, "public-url");
  auto words = parseArgs(fs, args, {});
  if (!words.ok()) return usagef("%v", {words.err()});
  const auto& w = words.value();
  if (w.empty()) return usagef("user needs add, remove, list or link");
  const std::string& verb = w[0];
  if (verb == "list") {
    if (w.size() != 1) return usagef("user list takes no words");
  } else if (verb == "add" || verb == "remove" || verb == "link") {
    if (w.size() != 2) return usagef("user %s needs one e-mail address", {verb});
    if (!isValidEmailAddress(w[1])) return usagef("not a valid e-mail address: %q", {w[1]});
  } else {
    return usagef("unknown user command %q (use add, remove, list or link)", {verb});
  }
  if (verb != "link" && !publicUrl.empty()) return usagef("--public-url only applies to user link");
  auto settings = adminSettings(config);
  if (!settings.ok()) return settings.err();
  if (verb == "link") {
    if (publicUrl.empty()) publicUrl = settings.value().publicUrl;
    while (publicUrl.size() > 1 && publicUrl.back() == '/') publicUrl.pop_back();
    if (publicUrl.empty()) return usagef("user link needs --public-url URL (or public_url in the settings file)");
    if (originOf(publicUrl).empty()) return usagef("--public-url must be an http:// or https:// URL (got %q)", {publicUrl});
  }
  std::string dbPath;
  // --db wins over the settings file's db; when both are empty, openDb falls back to the default
  // path.
  auto store = openDb(db.empty() ? settings.value().db : db, env, &dbPath);
  if (!store.ok()) return store.err();
  Store& s = *store.value();
  if (verb == "list") {
    auto users = s.listUsers();
    if (!users.ok()) return users.err();
    for (const User& u : users.value()) print(env.out, u.email + "\n");
    return nullptr;
  }
  // Users are added and looked up under the canonical form, so the store has to be asked with it
  // and not with the text as typed.
  std::string email = canonicalEmailAddress(w[1]);
  if (verb == "link") return printSignInLink(s, email, publicUrl, env);
  if (verb == "add") {
    auto added = s.addUser(email, wallNow());
    if (!added.ok()) return added.err();
    // The second value tells whether the user is new. Adding an existing user is not an error, so
    // the command can be repeated.
    print(env.err, added.value().second ? "added " + email + "\n" : email + " already exists\n");
    return nullptr;
  }
  // Looked up before the removal, because the wake-up at the end needs the user's id and the row
  // that holds it is gone by then.
  auto user = s.findUser(email);
  if (!user.ok()) return user.err();
  auto removed = s.removeUser(email);
  if (!removed.ok()) return removed.err();
  // Both results are tested: the two store calls are separate, and user.value() is dereferenced
  // below, so it must hold a user even if one was added between the calls.
  if (!removed.value() || !user.value()) return newError("no such user: " + email);
  print(env.err, "removed " + email + " and everything of theirs\n");
  return credentialsEnded(dbPath, user.value()->id);
}

Error tokenCommand(const std::vector<std::string>& args, const CommandEnv& env) {
  FlagSet fs;
  std::string db;
  std::string name;
  std::string config;
  fs.stringVar(&db, "db");
  fs.stringVar(&config, "config");
  fs.stringVar(&name, "name");
  std::string scopeText;
  fs.stringVar(&scopeText, "scope");
  auto words = parseArgs(fs, args, {});
  if (!words.ok()) return usagef("%v", {words.err()});
  const auto& w = words.value();
  if (w.empty()) return usagef("token needs create, list or revoke");
  const std::string& verb = w[0];
  // Counts the verb itself: revoke, address and name make 3; create or list and an address make 2.
  // An unknown verb is reported first, before its word count matters.
  size_t want = verb == "revoke" ? 3 : 2;
  if (verb != "create" && verb != "list" && verb != "revoke") {
    return usagef("unknown token command %q (use create, list or revoke)", {verb});
  }
  if (w.size() != want) {
    return usagef(verb == "revoke" ? "token revoke needs an e-mail address and a token name"
                                   : "token %s needs one e-mail address",
                  {verb});
  }
  if (!isValidEmailAddress(w[1])) return usagef("not a valid e-mail address: %q", {w[1]});
  if (verb != "create" && !name.empty()) return usagef("--name only applies to token create");
  if (verb != "create" && !scopeText.empty()) return usagef("--scope only applies to token create");
  // An agent's token unless a full one is asked for.
  std::optional<Scope> scope = scopeText.empty() ? Scope::Agent : parseScope(scopeText);
  // Empty when parseScope does not know the text; past this line, the scope can be dereferenced.
  if (!scope) return usagef("--scope must be agent or full, not %q", {scopeText});
  std::string email = canonicalEmailAddress(w[1]);
  auto dbPath = adminDbPath(db, config);
  if (!dbPath.ok()) return dbPath.err();
  std::string used;
  auto store = openDb(dbPath.value(), env, &used);
  if (!store.ok()) return store.err();
  Store& s = *store.value();
  Millis now = wallNow();
  if (verb == "create") {
    // Creating twice without --name therefore uses the same name, and the second token takes the
    // place of the first.
    if (name.empty()) name = "default";
    // Counts bytes, not characters, so a name in UTF-8 with many non-ASCII letters reaches the
    // limit earlier.
    if (name.size() > 200) return usagef("--name must be at most 200 bytes");
    auto user = s.addUser(email, now);
    if (!user.ok()) return user.err();
    auto token = randomToken();
    if (!token.ok()) return token.err();
    // The store gets only the digest, so the token cannot be shown again later. It is printed
    // after this succeeds: a token that was not stored does not appear in the output.
    if (Error e = s.putToken(user.value().first.id, name, sha256Hex(token.value()), *scope, now)) return e;
    print(env.out, token.value() + "\n");
    // A token of that name, if there was one, is replaced.
    return credentialsEnded(used, user.value().first.id);
  }
  auto user = s.findUser(email);
  if (!user.ok()) return user.err();
  if (!user.value()) return newError("no such user: " + email);
  if (verb == "list") {
    auto tokens = s.listTokens(user.value()->id);
    if (!tokens.ok()) return tokens.err();
    for (const TokenInfo& t : tokens.value()) {
      // Four fields separated by tabs, one token a line. A last use of 0 stands for a token not
      // used yet and would otherwise print as a date in 1970.
      print(env.out, t.name + "\t" + scopeName(t.scope) + "\tcreated " + rfc3339(t.createdAt) + "\tlast used " +
                         (t.lastUsedAt == 0 ? std::string("never") : rfc3339(t.lastUsedAt)) + "\n");
    }
    return nullptr;
  }
  auto removed = s.revokeToken(user.value()->id, w[2]);
  if (!removed.ok()) return removed.err();
  if (!removed.value()) return newError("no token named " + quote(w[2]) + " for " + email);
  print(env.err, "revoked " + w[2] + "\n");
  return credentialsEnded(used, user.value()->id);
}

// Forgets the sign-in limits that name an e-mail address or a client
// address, so that a person whose hour someone else used up can sign in
// again at once. The counts are the store's, so a running service sees it
// at its next sign-in request.
Error limitsCommand(const std::vector<std::string>& args, const CommandEnv& env) {
  FlagSet fs;
  std::string db;
  std::string config;
  fs.stringVar(&db, "db");
  fs.stringVar(&config, "config");
  auto words = parseArgs(fs, args, {});
  if (!words.ok()) return usagef("%v", {words.err()});
  const auto& w = words.value();
  if (w.empty()) return usagef("limits needs clear");
  if (w[0] != "clear") return usagef("unknown limits command %q (use clear)", {w[0]});
  if (w.size() != 2) return usagef("limits clear needs one e-mail address or client IP address");
  const std::string who(trimSpace(w[1]));
  // This first call, without a user id, serves only as a check: no keys means the text is neither
  // kind of address, and the command ends before the store is opened.
  if (signInLimitKeys(who, std::nullopt).empty()) {
    return usagef("not an e-mail address or an IP address: %q", {who});
  }
  auto settings = adminSettings(config);
  if (!settings.ok()) return settings.err();
  // No path is asked for, since this command sends no wake-up.
  auto store = openDb(db.empty() ? settings.value().db : db, env, nullptr);
  if (!store.ok()) return store.err();
  Store& s = *store.value();
  std::optional<int64_t> userId;
  // Only an e-mail address can belong to a user, and an address without one is no error: its
  // limits are still cleared, just without the keys that depend on a user id.
  if (who.find('@') != std::string::npos) {
    auto user = s.findUser(canonicalEmailAddress(who));
    if (!user.ok()) return user.err();
    if (user.value()) userId = user.value()->id;
  }
  // The keys are worked out again, now with the user's id where one was found, so that limits
  // counted by user are included.
  auto cleared = s.clearWindows(signInLimitKeys(who, userId));
  if (!cleared.ok()) return cleared.err();
  print(env.err, "cleared the sign-in limits of " + who + " (" +
                     std::to_string(cleared.value()) + " counted requests forgotten)\n");
  return nullptr;
}

// Copies a SQLite file into an empty PostgreSQL database and reports the
// rows of each table.
Error migrateCommand(const std::vector<std::string>& args, const CommandEnv& env) {
  FlagSet fs;
  std::string from;
  std::string to;
  fs.stringVar(&from, "from");
  fs.stringVar(&to, "to");
  auto words = parseArgs(fs, args, {});
  if (!words.ok()) return usagef("%v", {words.err()});
  if (!words.value().empty())
    return usagef("migrate takes no words, only --from and --to (got %q)", {words.value()[0]});
  if (from.empty() || to.empty()) return usagef("migrate needs --from PATH and --to postgres://…");
  // These two checks fix the direction of the copy: with --from and --to swapped, the command
  // stops here, before either database is opened.
  if (isPostgresUrl(from)) return usagef("--from must be the path of a SQLite database file");
  if (!isPostgresUrl(to)) return usagef("--to must be a postgres:// or postgresql:// URL");
  auto counts = copySqliteToPostgres(from, to);
  if (!counts.ok()) return wrapError("migrate: ", counts.err());
  for (const TableCount& c : counts.value()) print(env.out, c.table + "\t" + std::to_string(c.rows) + "\n");
  print(env.err, "copied " + from + " to " + describeDb(to) + "; every table's rows counted on both sides\n");
  return nullptr;
}

}  // namespace

// Gives the process's exit status: 0 for success, 2 for a command line that is wrong, 1 for a
// failure while carrying it out, such as a store that cannot be opened.
int runCommand(const std::vector<std::string>& args, const CommandEnv& env) {
  if (args.empty()) {
    print(env.err, kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  // The command word is left out of what each command parses. The empty case has returned above,
  // so begin() + 1 is valid.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Error err;
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    print(env.out, kUsage);
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    print(env.out, std::string("quillpost-server ") + serverVersion + "\n");
    return 0;
  }
  if (cmd == "serve") {
    err = serve(rest, env);
  } else if (cmd == "user") {
    err = userCommand(rest, env);
  } else if (cmd == "token") {
    err = tokenCommand(rest, env);
  } else if (cmd == "limits") {
    err = limitsCommand(rest, env);
  } else if (cmd == "migrate") {
    err = migrateCommand(rest, env);
  } else {
    err = usagef("unknown command %q (see quillpost-server --help)", {cmd});
  }
  if (!err) return 0;
  print(env.err, "quillpost-server: " + err.message() + "\n");
  // Told apart by the error's type and not by its text, so messages can be reworded without
  // changing the exit status.
  if (errorAs<usageError>(err) != nullptr) return 2;
  return 1;
}

}  // namespace qp::server
