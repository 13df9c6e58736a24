// zetrel-server: the server roles of the system as one program.
//
//   zetrel-server transactor --listen HOST:PORT --data DIR
//       [--storage sqlite|fs | --storage postgres --pg-url URL]
//       [--database NAME]... [--heartbeat-ms N] [--publish-every N]
//       [--token-file FILE] [--tls-cert FILE --tls-key FILE] [--classes FILE]
//       [--kek-file FILE] [--role active|standby]
//   zetrel-server peer-server --listen HOST:PORT --transactor URL [--transactor URL]...
//       --database NAME [--direct-storage] [--cache-dir DIR --cache-bytes N]
//       [--token-file FILE] [--transactor-token-file FILE]
//       [--tls-cert FILE --tls-key FILE] [--max-concurrent-queries N]
//       [--max-held-result-bytes N] [--stall-timeout-ms N]
//
// --listen and --database repeat; every other option is given at most once,
// as "--name value" or "--name=value". Once every listener serves, the
// program prints one line per listener on stdout, in --listen order, with the
// port actually bound:
//
//   zetrel-server transactor listening on 127.0.0.1:40123
//   zetrel-server peer-server listening on 127.0.0.1:40124
//
// Logs go to stderr. SIGINT or SIGTERM stops the server (pending commits
// finish, changed databases are published; a peer server lets calls in
// flight finish) and the program exits 0. The control channel below is the
// transactor's only.
//
// Exit status: 0 after a clean stop or --help; 1 when a file cannot be read
// or the server cannot start (for example: another process holds DIR);
// 2 on bad usage, with one line on stderr naming the problem.
//
// Control channel: one command per line on stdin, each answered by exactly
// one line on stdout, "ok" (or "ok <value>") or "error: <reason>". End of
// input closes the channel only; the server keeps running.
//
//   role <listener-index> active|standby|deposed
//   fail-transacts <n> <grpc-code> [after-apply] [<message words...>]
//                                the next n Transact calls fail with that
//                                status (code 1..16); after-apply commits first
//   silent on|off                streams stay open but receive nothing
//   end-streams [<after-items>] [<grpc-code> <message words...>]
//                                live streams end after that many more items
//                                (default 0), with that status (default OK)
//   stream-item-limit <n>|off    streams opened from now on end after n items
//   heartbeat-ms <n>             heartbeat interval from now on
//   publish                      publishes every database now, then answers
//   reload-classes               re-reads the --classes file
//   basis <db-name>              answers "ok <t>", the committed basis t
//   streams <db-name>            answers "ok <n>", the subscription streams
//                                following the database now

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer_server/peer_server.h"
#include "store/decimal.h"
#include "transactor/server.h"

namespace {

namespace fs = std::filesystem;
using zetrel::transactor::Role;
using zetrel::transactor::StorageKind;
using zetrel::transactor::TransactorOptions;
using zetrel::transactor::TransactorServer;

// The status follows the stage that failed: 2 is returned before any file named by an option is
// read, 1 after that. A new check that needs only the options belongs in the parse functions, so
// that it keeps this meaning.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kProgramUsage[] =
    "usage: zetrel-server ROLE [options]\n"
    "\n"
    "Roles:\n"
    "  transactor    commits transactions, streams them to peers and publishes\n"
    "                snapshots (zetrel-server transactor --help)\n"
    "  peer-server   answers queries and takes transactions for remote peers\n"
    "                (zetrel-server peer-server --help)\n";

// Only text: the list must be kept in step by hand with kPeerServerOptions, and the quoted
// defaults with the initial values in PeerServerOptions, since nothing here sets them.
constexpr char kPeerServerUsage[] =
    "usage: zetrel-server peer-server --listen HOST:PORT --transactor URL --database NAME\n"
    "                                 [options]\n"
    "\n"
    "Follows one database of the transactor and answers the reads and transactions\n"
    "of remote peers over gRPC until SIGINT or SIGTERM. Once serving, prints\n"
    "\"zetrel-server peer-server listening on HOST:PORT\" on stdout for each listener,\n"
    "with the port actually bound.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT            listen here (port 0: a free port); repeatable\n"
    "  --transactor URL              a transactor endpoint, e.g. http://127.0.0.1:5000;\n"
    "                                repeatable, tried in order\n"
    "  --database NAME               the database to serve\n"
    "  --direct-storage              loads the published snapshot from the transactor's\n"
    "                                storage (found through its catalog) at start\n"
    "  --cache-dir DIR               a segment cache in front of that storage; needs\n"
    "  --cache-bytes N               its capacity in bytes\n"
    "  --max-held-result-bytes N     query answers waiting for their clients hold at\n"
    "                                most N bytes in all; past it queries are refused\n"
    "                                with UNAVAILABLE (default 268435456)\n"
    "  --max-concurrent-queries N    queries evaluated at once, the rest wait their\n"
    "                                turn (default 0: one per thread for blocking work)\n"
    "  --stall-timeout-ms N          cancels a stream whose client has not taken a\n"
    "                                message for N ms; 0 never does (default 60000)\n"
    "  --token-file FILE             every call must carry \"Bearer <token>\"; FILE holds\n"
    "                                the token (one trailing newline is ignored)\n"
    "  --transactor-token-file FILE  the token sent to the transactor\n"
    "  --tls-cert FILE               serves TLS with this certificate chain (PEM); needs\n"
    "  --tls-key FILE                this private key (PEM)\n"
    "  --help                        shows this text\n";

// The options listed here must follow kOptions, and the commands at the end must follow kCommands
// in ControlChannel::dispatch. The defaults are quoted by hand too; the parser leaves a field of
// TransactorOptions untouched when its option is absent.
constexpr char kTransactorUsage[] =
    "usage: zetrel-server transactor --listen HOST:PORT --data DIR [options]\n"
    "\n"
    "Serves the databases under DIR over gRPC until SIGINT or SIGTERM. Once\n"
    "serving, prints \"zetrel-server transactor listening on HOST:PORT\" on stdout\n"
    "for each listener, with the port actually bound.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT      listen here (port 0: a free port); repeatable, every\n"
    "                          listener serves the same databases\n"
    "  --data DIR              the data directory: logs, storage, lock (created when\n"
    "                          absent; one server at a time)\n"
    "  --storage sqlite|fs|postgres\n"
    "                          the published storage (default sqlite)\n"
    "  --pg-url URL            the PostgreSQL database of --storage postgres, as a\n"
    "                          libpq connection string; peers are given it as it is\n"
    "  --database NAME         creates the database when absent; repeatable\n"
    "  --heartbeat-ms N        heartbeat interval of streams, 0 for none (default 1000)\n"
    "  --publish-every N       publishes after N transactions; 0: only on request and\n"
    "                          at stop (default 1000)\n"
    "  --token-file FILE       every call must carry \"Bearer <token>\"; FILE holds\n"
    "                          the token (one trailing newline is ignored)\n"
    "  --tls-cert FILE         serves TLS with this certificate chain (PEM); needs\n"
    "  --tls-key FILE          this private key (PEM)\n"
    "  --classes FILE          protection classes, one per line:\n"
    "                          ID :IDENT key=KEY-ID [epoch=N] [scope=attribute|entity]\n"
    "                          [padding=N] [on-missing-key=redact|hide|error]\n"
    "                          [legacy-plaintext=redact|pass-through]\n"
    "  --kek-file FILE         encrypts storage under this 32-byte key-encryption key;\n"
    "                          the file must be readable by its owner only (chmod 600)\n"
    "  --role active|standby   the role of every listener at start (default active)\n"
    "  --help                  shows this text\n"
    "\n"
    "Control commands on stdin, one per line, each answered by one line on stdout\n"
    "(\"ok\" or \"error: <reason>\"):\n"
    "  role <listener-index> active|standby|deposed\n"
    "  fail-transacts <n> <grpc-code> [after-apply] [<message words...>]\n"
    "  silent on|off\n"
    "  end-streams [<after-items>] [<grpc-code> <message words...>]\n"
    "  stream-item-limit <n>|off\n"
    "  heartbeat-ms <n>\n"
    "  publish\n"
    "  reload-classes\n"
    "  basis <db-name>                answers \"ok <t>\"\n"
    "  streams <db-name>              answers \"ok <n>\", the open subscription streams\n";

// ---------------------------------------------------------------------------
// Command line

struct Args {
  TransactorOptions options;
  // Parsing records just the paths. The server options want the contents, which load_files reads
  // later, so a bad command line is reported before any of these files is opened.
  std::optional<fs::path> token_file;
  std::optional<fs::path> tls_cert;
  std::optional<fs::path> tls_key;
  std::optional<fs::path> classes_file;
  std::optional<fs::path> kek_file;
};

using Problem = std::string;  // one line naming what is wrong with the command line

// An empty optional means the text is no number, which keeps 0 usable as a value of its own, as in
// --heartbeat-ms 0 or --publish-every 0.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  return zetrel::store::parse_decimal<std::uint64_t>(text);
}

// The name comes without its dashes, which are added for the message:
// count_option("publish-every", "x") gives: --publish-every wants a whole number, got "x".
std::expected<std::uint64_t, Problem> count_option(std::string_view name, std::string_view value) {
  const auto n = parse_count(value);
  if (!n) return std::unexpected("--" + std::string(name) + " wants a whole number, got \"" + std::string(value) + "\"");
  return *n;
}

// HOST:PORT with a port of 0..65535; the host may be bracketed ([::1]).
bool is_listen_address(std::string_view text) {
  // The last colon divides host and port, so an IPv6 host works: "[::1]:8080" splits at index 5
  // and leaves "8080" as the port. A colon at index 0 means an empty host, so ":8080" is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto port = zetrel::store::parse_decimal<std::uint32_t>(text.substr(colon + 1));
  // The number is parsed into 32 bits, wider than a port, so 70000 arrives whole and is refused by
  // the range test instead of wrapping. The last test turns away a leading plus, as in "host:+80";
  // the character it looks at exists because && gets there only after a number was parsed.
  return port && *port <= 65535 && text[colon + 1] != '+';
}

// One option of a role; `apply` is null for a flag, which takes no value and
// is handed to the parser's `on_flag`.
template <class A>
struct RoleOption {
  std::string_view name;  // without the leading "--"
  // When false, a second use of the option is an error, not a silent override of the first.
  bool repeatable;
  // A plain function pointer, so the tables can be constexpr; lambdas without captures convert to
  // it. A value reaches the program only through the A& it fills, and a returned Problem ends the
  // parsing.
  std::expected<void, Problem> (*apply)(A&, std::string_view);
};

// Fills `args` from "--name value" / "--name=value" words; false when --help
// was asked for.
template <class A, class OnFlag>
std::expected<bool, Problem> parse_role_options(std::span<char* const> argv, std::span<const RoleOption<A>> options,
                                                A& args, OnFlag on_flag) {
  // The options met so far, consulted to refuse a second use of one that is not repeatable.
  std::vector<std::string_view> given;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // Help wins over every word after it, even a wrong one, but a problem in an earlier word has
    // already been returned. The arguments may be half filled at this point, so the callers drop
    // them.
    if (arg == "--help" || arg == "-h") return false;
    if (!arg.starts_with("--")) return std::unexpected("unexpected argument \"" + std::string(arg) + "\"");
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> value;
    // Only the first equals sign splits, so a value can contain more of them: "--pg-url=host=db"
    // gives the name "pg-url" and the value "host=db".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const RoleOption<A>* spec = nullptr;
    // The loop does not stop at a match, so with two entries of one name the later would win.
    // Names in a table must therefore be unique.
    for (const RoleOption<A>& o : options) {
      if (o.name == name) spec = &o;
    }
    if (!spec) return std::unexpected("unknown option --" + std::string(name));
    if (!spec->repeatable && std::ranges::find(given, spec->name) != given.end()) {
      return std::unexpected("--" + std::string(name) + " is given twice");
    }
    given.push_back(spec->name);
    if (!spec->apply) {
      // An entry without an apply function is a flag, so "--direct-storage=yes" is refused here. A
      // word after a bare flag is not consumed; the next turn of the loop judges it.
      if (value) return std::unexpected("--" + std::string(name) + " takes no value");
      on_flag(args, spec->name);
      continue;
    }
    if (!value) {
      // A next word that starts with two dashes is taken for another option, so "--data --role
      // active" is reported as a missing value instead of naming a directory "--role". A value
      // that really begins so must be written as "--data=--role". A single leading dash is
      // accepted.
      if (i + 1 == argv.size() || std::string_view(argv[i + 1]).starts_with("--")) {
        return std::unexpected("--" + std::string(name) + " needs a value");
      }
      // Moving i on consumes the value word; otherwise the next turn would refuse it as an
      // unexpected argument.
      value = argv[++i];
    }
    if (auto applied = spec->apply(args, *value); !applied) return std::unexpected(applied.error());
  }
  return true;
}

using OptionSpec = RoleOption<Args>;

// The table for the transactor role. Each entry only checks its own value and stores it; rules
// that tie two options together wait for parse_transactor_args, because the options may come in
// any order.
constexpr OptionSpec kOptions[] = {
    {"listen", true,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       if (!is_listen_address(v)) return std::unexpected("--listen wants HOST:PORT, got \"" + std::string(v) + "\"");
       a.options.listen.emplace_back(v);
       return {};
     }},
    {"data", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       a.options.data_dir = fs::path(v);
       return {};
     }},
    {"storage", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       if (v == "sqlite") {
         a.options.storage = StorageKind::Sqlite;
       } else if (v == "fs") {
         a.options.storage = StorageKind::Fs;
       } else if (v == "postgres") {
         a.options.storage = StorageKind::Postgres;
       } else {
         return std::unexpected("--storage wants sqlite, fs or postgres, got \"" + std::string(v) + "\"");
       }
       return {};
     }},
    {"pg-url", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       // Stored as typed. Whether it fits the storage cannot be decided yet, since --storage may
       // still follow.
       a.options.pg_url = std::string(v);
       return {};
     }},
    {"database", true,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       a.options.databases.emplace_back(v);
       return {};
     }},
    {"heartbeat-ms", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       // The error is wrapped anew because count_option and apply return different expected types.
       auto n = count_option("heartbeat-ms", v);
       if (!n) return std::unexpected(n.error());
       a.options.heartbeat_ms = *n;
       return {};
     }},
    {"publish-every", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       auto n = count_option("publish-every", v);
       if (!n) return std::unexpected(n.error());
       a.options.publish_every = *n;
       return {};
     }},
    {"token-file", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       a.token_file = fs::path(v);
       return {};
     }},
    {"tls-cert", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       a.tls_cert = fs::path(v);
       return {};
     }},
    {"tls-key", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       a.tls_key = fs::path(v);
       return {};
     }},
    {"classes", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       a.classes_file = fs::path(v);
       return {};
     }},
    {"kek-file", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       a.kek_file = fs::path(v);
       return {};
     }},
    {"role", false,
     [](Args& a, std::string_view v) -> std::expected<void, Problem> {
       // Deposed is not offered as a starting role; the control channel's role command can set it
       // on a running server.
       if (v == "active") {
         a.options.role = Role::Active;
       } else if (v == "standby") {
         a.options.role = Role::Standby;
       } else {
         return std::unexpected("--role wants active or standby, got \"" + std::string(v) + "\"");
       }
       return {};
     }},
};


// The arguments after "transactor"; nothing when --help was asked for.
std::expected<std::optional<Args>, Problem> parse_transactor_args(std::span<char* const> argv) {
  Args args;
  // No entry of kOptions is a flag, so the callback is never called and can be empty. An entry
  // added with a null apply would need a real one.
  auto parsed = parse_role_options(argv, std::span<const OptionSpec>(kOptions), args, [](Args&, std::string_view) {});
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return std::nullopt;
  if (args.options.listen.empty()) return std::unexpected("--listen HOST:PORT is required");
  // An empty value counts as absent, so "--data=" ends here as well.
  if (args.options.data_dir.empty()) return std::unexpected("--data DIR is required");
  // load_files dereferences tls_key whenever tls_cert is set, so it relies on this check.
  if (args.tls_cert.has_value() != args.tls_key.has_value()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  // Comparing two yes-or-no answers catches both mistakes at once: postgres without a URL (true
  // against false) and a URL with another storage (false against true). An empty "--pg-url="
  // counts as no URL.
  if ((args.options.storage == StorageKind::Postgres) != !args.options.pg_url.empty()) {
    return std::unexpected("--storage postgres and --pg-url URL go together");
  }
  return args;
}

// ---------------------------------------------------------------------------
// Files

std::expected<std::string, std::string> read_text_file(const fs::path& file, std::string_view what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + std::string(what) + " " + file.string() + ": " + std::strerror(errno));
  std::ostringstream content;
  // An empty file is not an error. Inserting nothing sets the fail bit of content, which is not
  // looked at, and the result is an empty string.
  content << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + std::string(what) + " " + file.string());
  return content.str();
}

// Reads every file the options name into `args.options`; a message on failure.
std::expected<void, std::string> load_files(Args& args) {
  using namespace zetrel::transactor;
  // Files are read in a fixed order and the first failure returns, so one run reports one bad
  // file. Earlier ones may already be stored in args.options, which does no harm because the
  // caller then exits without starting a server.
  if (args.token_file) {
    auto token = load_token_file(*args.token_file);
    if (!token) return std::unexpected(token.error().message);
    args.options.token = std::move(*token);
  }
  if (args.tls_cert) {
    auto cert = read_text_file(*args.tls_cert, "TLS certificate file");
    if (!cert) return std::unexpected(cert.error());
    // tls_key is set whenever tls_cert is, as parse_transactor_args has checked.
    auto key = read_text_file(*args.tls_key, "TLS key file");
    if (!key) return std::unexpected(key.error());
    // Assigned only after both files were read, so the options never hold a certificate without
    // its key.
    args.options.tls = TlsFiles{std::move(*cert), std::move(*key)};
  }
  if (args.classes_file) {
    auto classes = load_protection_config(*args.classes_file);
    if (!classes) return std::unexpected(classes.error().message);
    args.options.protection = std::move(*classes);
  }
  if (args.kek_file) {
    auto kek = load_kek_file(*args.kek_file);
    if (!kek) return std::unexpected(kek.error().message);
    args.options.kek = std::move(*kek);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Output

// Writes one line to stdout and flushes it, so that a reader on a pipe sees
// it at once.
void say(std::string_view line) {
  // Written by length because a string_view need not end in a zero byte. The main thread prints
  // the listening lines before the control thread exists, and from then on only that thread calls
  // this, so lines on stdout do not mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The stderr twin of say. Progress and errors go here to leave stdout to the listening lines, the
// command answers and the help texts, which a driving program can then read without filtering.
void complain(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// A message made to fit on one line.
std::string one_line(std::string text) {
  // A line break inside an error text would look like a second answer to a program that reads one
  // line per command. Each break becomes one blank, so "a\nb" turns into "a b" and the length
  // stays the same.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// ---------------------------------------------------------------------------
// Control channel

using Words = std::vector<std::string_view>;
using Answer = std::expected<std::string, std::string>;  // the text after "ok", or the reason

// The words are views into the line, so they must not be used after its buffer changes. A carriage
// return counts as a blank, so "role 0 standby\r" from a CRLF sender still gives three words.
Words split_words(std::string_view line) {
  Words words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Trailing blanks leave start at the end of the line with nothing after it; the test keeps
    // that from adding an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Rebuilds a message from its words with single blanks, so several blanks typed in a row shrink to
// one. No words give an empty string.
std::string join(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The counterpart of count_option for control commands: the first argument names the value in the
// reason, as in: count "x" is not a whole number.
std::expected<std::uint64_t, std::string> count_word(std::string_view what, std::string_view word) {
  const auto n = parse_count(word);
  if (!n) return std::unexpected(std::string(what) + " \"" + std::string(word) + "\" is not a whole number");
  return *n;
}

// A gRPC status code number; OK (0) only where `allow_ok`.
std::expected<grpc::StatusCode, std::string> status_code_word(std::string_view word, bool allow_ok) {
  const auto n = parse_count(word);
  const std::uint64_t lowest = allow_ok ? 0 : 1;
  // A failed parse is tested first, so the comparisons only see a real number. The upper bound
  // keeps the cast below within the codes gRPC defines; 17 is refused.
  if (!n || *n < lowest || *n > 16) {
    return std::unexpected("gRPC code \"" + std::string(word) + "\" is not a number from " + std::to_string(lowest) +
                           " to 16");
  }
  return static_cast<grpc::StatusCode>(*n);
}

class ControlChannel {
 public:
  // The server is held by reference and must outlive the channel. run_transactor sees to that by
  // joining the control thread before it stops and destroys the server.
  ControlChannel(TransactorServer& server, std::optional<fs::path> classes_file)
      : server_(server), classes_file_(std::move(classes_file)) {}

  // The answer line to one command line.
  std::string answer(std::string_view line) {
    const Words words = split_words(line);
    // A blank line is answered too, so that a driver can match answers to commands by counting
    // lines.
    if (words.empty()) return "error: empty command";
    // The line has at least one word here, so front() is valid. The arguments after it may be an
    // empty span, and each handler checks their number itself.
    const Answer result = dispatch(words.front(), std::span(words).subspan(1));
    // Reasons can come from the server and are flattened to one line. Successful values need no
    // such step: the handlers return either an empty text or a number.
    if (!result) return "error: " + one_line(result.error());
    return result->empty() ? "ok" : "ok " + *result;
  }

 private:
  using Handler = Answer (ControlChannel::*)(std::span<const std::string_view>);
  struct Command {
    std::string_view name;
    Handler handler;
  };
  Answer dispatch(std::string_view name, std::span<const std::string_view> args) {
    // The handlers share one signature, so a new command takes a method, an entry here and a line
    // in kTransactorUsage. Names are compared exactly, so "Publish" is an unknown command.
    static constexpr Command kCommands[] = {
        {"role", &ControlChannel::role},
        {"fail-transacts", &ControlChannel::fail_transacts},
        {"silent", &ControlChannel::silent},
        {"end-streams", &ControlChannel::end_streams},
        {"stream-item-limit", &ControlChannel::stream_item_limit},
        {"heartbeat-ms", &ControlChannel::heartbeat_ms},
        {"publish", &ControlChannel::publish},
        {"reload-classes", &ControlChannel::reload_classes},
        {"basis", &ControlChannel::basis},
        {"streams", &ControlChannel::streams},
    };
    for (const Command& c : kCommands) {
      if (c.name == name) return (this->*c.handler)(args);
    }
    return std::unexpected("unknown command \"" + std::string(name) + "\"");
  }

  // Returns the unexpected part alone, which converts to Answer, so a handler can return it
  // directly.
  static std::unexpected<std::string> usage(std::string_view text) { return std::unexpected("usage: " + std::string(text)); }

  Answer role(std::span<const std::string_view> args) {
    if (args.size() != 2) return usage("role <listener-index> active|standby|deposed");
    const auto index = count_word("listener index", args[0]);
    if (!index) return std::unexpected(index.error());
    const std::size_t listeners = server_.endpoints().size();
    // Indexes count from 0: with two listeners 0 and 1 are valid, and 2 answers "no listener 2
    // (there are 2)". The test runs on the 64-bit value, before it is narrowed to size_t for
    // set_role.
    if (*index >= listeners) {
      return std::unexpected("no listener " + std::to_string(*index) + " (there are " + std::to_string(listeners) +
                             ")");
    }
    // Left unset on purpose: each branch below either assigns it or returns.
    Role role;
    if (args[1] == "active") {
      role = Role::Active;
    } else if (args[1] == "standby") {
      role = Role::Standby;
    } else if (args[1] == "deposed") {
      role = Role::Deposed;
    } else {
      return std::unexpected("role \"" + std::string(args[1]) + "\" is not active, standby or deposed");
    }
    server_.set_role(static_cast<std::size_t>(*index), role);
    return "";
  }

  Answer fail_transacts(std::span<const std::string_view> args) {
    if (args.size() < 2) return usage("fail-transacts <n> <grpc-code> [after-apply] [<message words...>]");
    const auto n = count_word("count", args[0]);
    if (!n) return std::unexpected(n.error());
    // OK is not allowed, because a call that ends with OK would not be a failure.
    const auto code = status_code_word(args[1], false);
    if (!code) return std::unexpected(code.error());
    auto rest = args.subspan(2);
    // The word counts as the switch only directly after the code. For example "fail-transacts 2 14
    // after-apply link lost" gives n = 2, code 14 (UNAVAILABLE), after_apply true and the message
    // "link lost"; with the switch later in the line it is part of the message.
    const bool after_apply = !rest.empty() && rest.front() == "after-apply";
    if (after_apply) rest = rest.subspan(1);
    // Without message words a fixed text is used, so the status always carries a message.
    const std::string message = rest.empty() ? "injected failure" : join(rest);
    server_.fail_next_transacts(*n, grpc::Status(*code, message), after_apply);
    return "";
  }

  Answer silent(std::span<const std::string_view> args) {
    // Anything but the two exact words is refused, so the comparison below can take "not on" to
    // mean off.
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return usage("silent on|off");
    server_.set_silent(args[0] == "on");
    return "";
  }

  Answer end_streams(std::span<const std::string_view> args) {
    // Both arguments are optional and the defaults stand for what is left out: a bare
    // "end-streams" uses 0 items and OK. A code can only follow a count, so an immediate end with
    // a code is written "end-streams 0 14 going away".
    std::uint64_t after_items = 0;
    grpc::Status status = grpc::Status::OK;
    if (!args.empty()) {
      const auto n = count_word("item count", args[0]);
      if (!n) return std::unexpected(n.error());
      after_items = *n;
    }
    if (args.size() >= 2) {
      const auto code = status_code_word(args[1], true);
      if (!code) return std::unexpected(code.error());
      // OK is allowed here, as a normal end of stream. Words after a 0 code are dropped, since the
      // status then stays the plain OK.
      if (*code != grpc::StatusCode::OK) status = grpc::Status(*code, join(args.subspan(2)));
    }
    server_.end_streams(status, after_items);
    return "";
  }

  Answer stream_item_limit(std::span<const std::string_view> args) {
    if (args.size() != 1) return usage("stream-item-limit <n>|off");
    // Off is passed as an empty optional and not as 0, so "stream-item-limit 0" remains a limit of
    // its own.
    if (args[0] == "off") {
      server_.set_stream_item_limit(std::nullopt);
      return "";
    }
    const auto n = count_word("item limit", args[0]);
    if (!n) return std::unexpected(n.error());
    server_.set_stream_item_limit(*n);
    return "";
  }

  Answer heartbeat_ms(std::span<const std::string_view> args) {
    if (args.size() != 1) return usage("heartbeat-ms <n>");
    const auto n = count_word("interval", args[0]);
    if (!n) return std::unexpected(n.error());
    // Goes to the running server and takes the same unit as --heartbeat-ms; the option given at
    // start is not consulted again.
    server_.set_heartbeat_ms(*n);
    return "";
  }

  Answer publish(std::span<const std::string_view> args) {
    if (!args.empty()) return usage("publish");
    // Runs on the control thread, so the answer is written after publish_now returns, and commands
    // sent meanwhile wait their turn.
    if (auto done = server_.publish_now(); !done) return std::unexpected(done.error().message);
    return "";
  }

  Answer reload_classes(std::span<const std::string_view> args) {
    if (!args.empty()) return usage("reload-classes");
    // The path is fixed at start. Without --classes there is nothing to read again, so the command
    // is refused and set_protection is not called.
    if (!classes_file_) return std::unexpected("no --classes file was given");
    // The whole file is loaded before the server is touched, so the new classes are handed over in
    // one call or not at all.
    auto classes = zetrel::transactor::load_protection_config(*classes_file_);
    if (!classes) return std::unexpected(classes.error().message);  // the classes served stay as they were
    server_.set_protection(std::move(*classes));
    return "";
  }

  Answer basis(std::span<const std::string_view> args) {
    if (args.size() != 1) return usage("basis <db-name>");
    const auto t = server_.basis_t(std::string(args[0]));
    // An unknown name is an error and not a 0, so a driver can tell a misspelled name from a real
    // basis.
    if (!t) return std::unexpected("no database \"" + std::string(args[0]) + "\"");
    return std::to_string(*t);
  }

  Answer streams(std::span<const std::string_view> args) {
    if (args.size() != 1) return usage("streams <db-name>");
    const auto n = server_.stream_count(std::string(args[0]));
    // A known database that nobody follows answers "ok 0"; only an unknown name gives an error.
    if (!n) return std::unexpected("no database \"" + std::string(args[0]) + "\"");
    return std::to_string(*n);
  }

  TransactorServer& server_;
  // A copy of the path, kept for reload-classes during the whole life of the channel.
  const std::optional<fs::path> classes_file_;
};

// Answers the commands read from `in_fd` until end of input or until
// `stop_fd` becomes readable.
void serve_control(ControlChannel& channel, int in_fd, int stop_fd) {
  // Bytes of a command whose newline has not arrived yet. One read may end in the middle of a line
  // or bring several lines.
  std::string pending;
  char buffer[4096];
  for (;;) {
    // Waiting on both descriptors lets the thread sleep without a timeout and still wake for a
    // stop while stdin is silent. A plain blocking read on stdin could not be ended from the main
    // thread in this way.
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before stdin, so a stop wins over commands that arrive at the same moment; those are
    // left unread and unanswered.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    // An interrupted read, or a non-blocking stdin with nothing to give, is no end of input, so
    // the loop polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // end of input (or an unreadable stdin): the server keeps running
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Answers each complete line in the order sent. If one read brings "publ" and the next
    // "ish\nbasis db", the first answers nothing and the second answers "publish" and keeps "basis
    // db" until its newline comes.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The view points into pending, which must not change while the answer is being made; this
      // is why the lines handled are erased after the loop.
      say(channel.answer(std::string_view(pending).substr(start, nl - start)));
    }
    // Drops everything up to the last newline found. When there was none, start is 0 and nothing
    // is removed.
    pending.erase(0, start);
  }
}

// The signals that stop a server are taken by sigwait, never by a handler:
// they are blocked in the main thread before any other thread exists, so
// every thread the server starts inherits the mask. A reader that goes away
// must not kill the server either; the write just fails.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // The caller passes this same set to sigwait, which requires its signals to be blocked
  // beforehand.
  return stop_signals;
}

// ---------------------------------------------------------------------------
// The transactor role

int run_transactor(std::span<char* const> argv) {
  // Runs the role from its command line to its exit status. The main thread starts the server and
  // then only waits for a signal, while a second thread answers stdin. The order at the end
  // matters: the control thread is ended first, then the server is stopped and destroyed.
  auto parsed = parse_transactor_args(argv);
  if (!parsed) {
    complain("zetrel-server transactor: " + parsed.error() + " (see zetrel-server transactor --help)");
    return kExitUsage;
  }
  // The outer expected holds a value but the inner optional is empty: help was asked for. It goes
  // to stdout with status 0, unlike a usage error.
  if (!*parsed) {
    std::fputs(kTransactorUsage, stdout);
    return 0;
  }
  Args& args = **parsed;
  if (auto loaded = load_files(args); !loaded) {
    complain("zetrel-server: " + one_line(loaded.error()));
    return kExitFailure;
  }

  // Must come before TransactorServer::start. A thread created earlier would not inherit the mask,
  // and a stop signal delivered to it would end the process by default action, without the orderly
  // stop below. File reading comes first, so SIGINT still ends the program at once during that
  // step.
  const sigset_t stop_signals = block_stop_signals();

  // Only args.options is moved into start; the path is kept apart for the reload-classes command.
  const std::optional<fs::path> classes_file = args.classes_file;
  auto started = TransactorServer::start(std::move(args.options));
  if (!started) {
    complain("zetrel-server: " + one_line(started.error().message));
    return kExitFailure;
  }
  std::unique_ptr<TransactorServer> server = std::move(*started);
  // Printed only after a successful start, so a driver that waits for these lines can connect at
  // once and learn the port chosen for HOST:0.
  for (const std::string& endpoint : server->endpoints()) say("zetrel-server transactor listening on " + endpoint);

  int stop_pipe[2];
  // The pipe is how the main thread wakes serve_control out of poll. O_CLOEXEC keeps its ends out
  // of any program executed from this process.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    complain(std::string("zetrel-server: cannot create a pipe: ") + std::strerror(errno));
    // The server is already running here, so it is stopped properly before the failure is
    // returned.
    server->stop();
    return kExitFailure;
  }
  ControlChannel channel(*server, classes_file);
  // The lambda refers to channel and stop_pipe in this frame, so the thread must be joined before
  // the function returns.
  std::thread control([&] { serve_control(channel, STDIN_FILENO, stop_pipe[0]); });

  int signal_number = 0;
  // sigwait returns 0 once it has taken one of the two signals and an error number otherwise, in
  // which case the wait starts again.
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  // The set holds just SIGINT and SIGTERM, so whatever is not the first is the second.
  complain(std::string("zetrel-server: ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  const char byte = 0;
  // One byte makes the read end readable; its value does not matter. The write works even if the
  // control thread has already left at end of input, because the read end stays open until after
  // the join.
  while (::write(stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // Waits for a command in progress, such as a publish, to finish. After this no handler can reach
  // the server, so it can be stopped and destroyed. The pipe is closed only now, because the
  // thread polls it until it leaves.
  control.join();
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
  server->stop();
  // Destroys the server before the last log line, so "stopped" also means that its destructor has
  // finished. A second SIGINT meanwhile stays pending, as this thread never unblocks it.
  server.reset();
  complain("zetrel-server: stopped");
  return 0;
}

// ---------------------------------------------------------------------------
// The peer-server role

struct PeerServerArgs {
  zetrel::peer_server::PeerServerOptions options;
  // Tells an explicit "--cache-bytes 0" from an absent option, which the number alone cannot do.
  bool cache_bytes_given = false;
  // The token callers of this server must present; the next field is the one this server presents
  // to the transactor. They are read from separate files and need not be equal.
  std::optional<fs::path> token_file;
  std::optional<fs::path> transactor_token_file;
  std::optional<fs::path> tls_cert;
  std::optional<fs::path> tls_key;
};

using PeerServerOption = RoleOption<PeerServerArgs>;

// The table for the peer-server role. Unlike the transactor's, it takes --database once only, as
// this server follows a single database, and it holds a flag, direct-storage, whose null apply
// sends it to the on_flag callback.
constexpr PeerServerOption kPeerServerOptions[] = {
    {"listen", true,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       if (!is_listen_address(v)) return std::unexpected("--listen wants HOST:PORT, got \"" + std::string(v) + "\"");
       a.options.listen.emplace_back(v);
       return {};
     }},
    {"transactor", true,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       // Appended in the order given, which is the order the help text promises for trying them.
       // The URL is not checked here.
       a.options.transactors.emplace_back(v);
       return {};
     }},
    {"database", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       a.options.db_name = std::string(v);
       return {};
     }},
    {"direct-storage", false, nullptr},
    {"cache-dir", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       a.options.cache_dir = fs::path(v);
       return {};
     }},
    {"cache-bytes", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       auto n = count_option("cache-bytes", v);
       if (!n) return std::unexpected(n.error());
       a.options.cache_bytes = *n;
       // Set only after the number was parsed; parse_peer_server_args compares it with the
       // presence of --cache-dir.
       a.cache_bytes_given = true;
       return {};
     }},
    {"max-held-result-bytes", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       auto n = count_option("max-held-result-bytes", v);
       if (!n) return std::unexpected(n.error());
       a.options.max_held_result_bytes = *n;
       return {};
     }},
    {"max-concurrent-queries", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       auto n = count_option("max-concurrent-queries", v);
       if (!n) return std::unexpected(n.error());
       a.options.max_concurrent_queries = *n;
       return {};
     }},
    {"stall-timeout-ms", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       auto n = count_option("stall-timeout-ms", v);
       if (!n) return std::unexpected(n.error());
       // The plain count becomes a typed duration here, so the unit in the option's name is fixed
       // at this one place.
       a.options.stall_timeout = std::chrono::milliseconds(*n);
       return {};
     }},
    {"token-file", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       a.token_file = fs::path(v);
       return {};
     }},
    {"transactor-token-file", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       a.transactor_token_file = fs::path(v);
       return {};
     }},
    {"tls-cert", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       a.tls_cert = fs::path(v);
       return {};
     }},
    {"tls-key", false,
     [](PeerServerArgs& a, std::string_view v) -> std::expected<void, Problem> {
       a.tls_key = fs::path(v);
       return {};
     }},
};

// The arguments after "peer-server"; nothing when --help was asked for.
std::expected<std::optional<PeerServerArgs>, Problem> parse_peer_server_args(std::span<char* const> argv) {
  PeerServerArgs args;
  // Any listen address the options hold by default must go, or the check for a missing --listen
  // could pass without one having been given.
  args.options.listen.clear();
  // The callback ignores the flag's name because direct-storage is the only flag in the table. A
  // second flag would have to be told apart by that argument.
  auto parsed = parse_role_options(argv, std::span<const PeerServerOption>(kPeerServerOptions), args,
                                   [](PeerServerArgs& a, std::string_view) { a.options.direct_storage = true; });
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return std::nullopt;
  const auto& o = args.options;
  if (o.listen.empty()) return std::unexpected("--listen HOST:PORT is required");
  if (o.transactors.empty()) return std::unexpected("--transactor URL is required");
  if (o.db_name.empty()) return std::unexpected("--database NAME is required");
  // The cache checks build on one another. This one ensures that directory and size come together,
  // the next that there is direct storage to cache, and the last that the size is not 0. So
  // "--cache-dir d --direct-storage --cache-bytes 0" passes the first two and fails the third.
  if (o.cache_dir.has_value() != args.cache_bytes_given) return std::unexpected("--cache-dir and --cache-bytes go together");
  if (o.cache_dir && !o.direct_storage) return std::unexpected("--cache-dir needs --direct-storage");
  if (o.cache_dir && o.cache_bytes == 0) return std::unexpected("--cache-bytes must be above 0");
  if (args.tls_cert.has_value() != args.tls_key.has_value()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  return args;
}

// Like load_files, stops at the first file that cannot be loaded, before any server exists. An
// option that was not given leaves its field in the options as it was.
std::expected<void, std::string> load_peer_server_files(PeerServerArgs& args) {
  using zetrel::transactor::load_token_file;
  if (args.token_file) {
    auto token = load_token_file(*args.token_file);
    if (!token) return std::unexpected(token.error().message);
    args.options.token = std::move(*token);
  }
  if (args.transactor_token_file) {
    auto token = load_token_file(*args.transactor_token_file);
    if (!token) return std::unexpected(token.error().message);
    args.options.transactor_token = std::move(*token);
  }
  if (args.tls_cert) {
    auto cert = read_text_file(*args.tls_cert, "TLS certificate file");
    if (!cert) return std::unexpected(cert.error());
    // tls_key is set here because parse_peer_server_args accepts the two TLS options only
    // together.
    auto key = read_text_file(*args.tls_key, "TLS key file");
    if (!key) return std::unexpected(key.error());
    args.options.tls = zetrel::peer_server::ServerTlsFiles{std::move(*cert), std::move(*key)};
  }
  return {};
}

// "http://HOST:PORT" -> "HOST:PORT".
std::string_view authority_of(std::string_view endpoint) {
  const auto scheme = endpoint.find("://");
  return scheme == std::string_view::npos ? endpoint : endpoint.substr(scheme + 3);
}

// Follows the same stages as run_transactor, but without a control channel: stdin is not read, so
// there is no second thread or pipe here, and the main thread goes straight from the listening
// lines to waiting for a signal.
int run_peer_server(std::span<char* const> argv) {
  auto parsed = parse_peer_server_args(argv);
  if (!parsed) {
    complain("zetrel-server peer-server: " + parsed.error() + " (see zetrel-server peer-server --help)");
    return kExitUsage;
  }
  if (!*parsed) {
    std::fputs(kPeerServerUsage, stdout);
    return 0;
  }
  PeerServerArgs& args = **parsed;
  if (auto loaded = load_peer_server_files(args); !loaded) {
    complain("zetrel-server: " + one_line(loaded.error()));
    return kExitFailure;
  }
  // As in run_transactor, this must precede the start, so that the server's threads inherit the
  // blocked signals.
  const sigset_t stop_signals = block_stop_signals();

  auto started = zetrel::peer_server::PeerServer::start(std::move(args.options));
  if (!started) {
    complain("zetrel-server: " + one_line(started.error()));
    return kExitFailure;
  }
  std::unique_ptr<zetrel::peer_server::PeerServer> server = std::move(*started);
  for (const std::string& endpoint : server->endpoints()) {
    // The scheme is cut off so that the line has the same HOST:PORT form as the transactor's.
    say("zetrel-server peer-server listening on " + std::string(authority_of(endpoint)));
  }
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  complain(std::string("zetrel-server: ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  server->stop();
  // Destroyed before the final message, so that the line marks the end of the whole shutdown.
  server.reset();
  complain("zetrel-server: stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Wraps argv with its length, so later steps take parts of it without passing counts along.
  // Element 0 is the program name, which is why a role needs at least two elements.
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 2) {
    complain("zetrel-server: no role given (see zetrel-server --help)");
    return kExitUsage;
  }
  const std::string_view role = args[1];
  // Only help in the place of the role prints the general text. After a role name, --help reaches
  // that role's own parser and prints its options.
  if (role == "--help" || role == "-h") {
    std::fputs(kProgramUsage, stdout);
    return 0;
  }
  // Skips the program name and the role. The rest may be empty, in which case the role's parser
  // reports the first required option as missing.
  if (role == "transactor") return run_transactor(args.subspan(2));
  if (role == "peer-server") return run_peer_server(args.subspan(2));
  complain("zetrel-server: unknown role \"" + std::string(role) + "\" (see zetrel-server --help)");
  return kExitUsage;
}
