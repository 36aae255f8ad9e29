#include "tarnwick/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/wait.hpp"

#include "reactor.hpp"
#include "transfer.hpp"

namespace tarnwick::http {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// RFC 9110 token characters, the only ones a method or header name may hold
// (a table: every request checks its method and header names).
constexpr std::array<bool, 256> kTokenCharacters = [] {
  std::array<bool, 256> table{};
  for (int character = '0'; character <= '9'; ++character) table[character] = true;
  for (int character = 'a'; character <= 'z'; ++character) table[character] = true;
  for (int character = 'A'; character <= 'Z'; ++character) table[character] = true;
  for (const char character : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(character)] = true;
  return table;
}();

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char character : text) {
    if (!kTokenCharacters[character]) return false;
  }
  return true;
}

bool is_control_character(unsigned char character, bool allows_tab) {
  return (character < 0x20 && !(allows_tab && character == '\t')) || character == 0x7F;
}

// True when `text` holds a control character: a byte below 0x20 (a tab
// excepted when `allows_tab`) or 0x7F. Eight bytes at a time, the exact
// "has a byte below n" and "has a zero byte" word tests, then byte by byte
// only within a word that has one: every request checks its URL and every
// header value, a key among them.
bool has_control_character(std::string_view text, bool allows_tab) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t index = 0;
  for (; index + 8 <= text.size(); index += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + index, sizeof word);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
    const std::uint64_t delete_bytes = word ^ (kOnes * 0x7F);
    const std::uint64_t has_delete = (delete_bytes - kOnes) & ~delete_bytes & kHighBits;
    if ((below_space | has_delete) == 0) continue;
    for (std::size_t at = index; at < index + 8; ++at) {
      if (is_control_character(static_cast<unsigned char>(text[at]), allows_tab)) return true;
    }
  }
  for (; index < text.size(); ++index) {
    if (is_control_character(static_cast<unsigned char>(text[index]), allows_tab)) return true;
  }
  return false;
}

// Refuses a request that would not go out as written. The texts name the
// header but never show its value, which may be a secret.
void check_request(const Request& request) {
  if (!is_token(request.method)) throw TransportError(fmt::format("builder error: invalid method {:?}", request.method));
  // libcurl reads the URL as a C string: a NUL would cut it short and send
  // the request somewhere else than asked. The URL is not shown: some
  // services carry their key in the query.
  if (has_control_character(request.url, false)) throw TransportError("builder error: invalid URL: control character");
  for (const Header& header : request.headers) {
    if (!is_token(header.name)) throw TransportError("builder error: invalid header name");
    // A header value may hold any byte but the control characters (tab
    // excepted): CR or LF would let a value smuggle in headers of its own.
    if (has_control_character(header.value, true)) {
      throw TransportError(fmt::format("builder error: invalid value for header {:?}: control character", header.name));
    }
  }
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return Clock::time_point::max();
  return Clock::now() + timeout;
}

// Starts a transfer. `is_waited_at_once`: the caller waits for it right away,
// and so drives it itself unless somebody else already drives. A stackful
// task never drives (its wait leaves the thread): the reactor thread is
// woken for its start.
std::shared_ptr<Transfer> launch(const std::shared_ptr<ClientState>& client, Request request, bool is_streamed,
                                 bool is_waited_at_once) {
  // Nothing is sent on behalf of work that is already cancelled.
  runtime::current_cancel_token().throw_if_cancelled();
  check_request(request);
  if (runtime::waits_leave_thread()) is_waited_at_once = false;
  auto transfer = std::make_shared<Transfer>(client, std::move(request), is_streamed);
  transfer->is_start_unannounced = is_waited_at_once;  // not shared yet
  Reactor::instance().start(transfer, !is_waited_at_once);
  return transfer;
}

// Lets go of a transfer the front no longer wants: the reactor aborts it when
// it is still running.
void abandon(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  {
    std::lock_guard lock(transfer->mutex);
    transfer->is_abandoned = true;
    if (transfer->phase == Transfer::Phase::kDone) return;
  }
  Reactor::instance().abort(transfer);
}

// wait_for_transfer for a stackful task, whose waits in the kit switch away
// from its thread: the reactor thread drives its transfer (the start woke
// it, see launch), and the front waits for the transfer's announcements on
// a notifier of the kit, which also ends the wait when the token is
// cancelled. Same contract as wait_for_transfer.
template <typename Predicate>
void wait_switching_out(const std::shared_ptr<Transfer>& transfer, std::unique_lock<std::mutex>& lock,
                        Predicate is_done) {
  const runtime::CancelToken& token = runtime::current_cancel_token();
  transfer->has_task_waiter = true;
  while (!is_done()) {
    // Read under the transfer's mutex: an announcement after it moves it.
    const std::uint64_t seen = transfer->changed_for_task.epoch();
    lock.unlock();
    try {
      transfer->changed_for_task.wait(seen, runtime::Deadline::never(), token);
    } catch (const runtime::Cancelled&) {
      lock.lock();
      if (is_done()) return;
      lock.unlock();
      abandon(transfer);
      throw;
    }
    lock.lock();
  }
}

// Waits until `is_done()` holds, driving libcurl itself while nobody else
// does. A front that finds the seat taken sleeps until its transfer changes,
// with no periodic look at the seat: whoever drives runs every transfer, and
// a front that leaves the seat with work left hands it to the reactor thread
// (Reactor::leave_seat), so the transfer is never left undriven. Hundreds of
// streams waiting side by side then cost no wake-ups but their own.
// REQUIRES: `lock` holds `transfer->mutex`; it is held again on return.
// When the calling thread's current cancel token is cancelled first (its
// deadline included), aborts the transfer and throws runtime::Cancelled with
// `lock` released.
template <typename Predicate>
void wait_for_transfer(const std::shared_ptr<Transfer>& transfer, std::unique_lock<std::mutex>& lock,
                       Predicate is_done) {
  if (is_done()) return;
  if (runtime::waits_leave_thread()) return wait_switching_out(transfer, lock, is_done);
  const runtime::CancelToken& token = runtime::current_cancel_token();
  Reactor& reactor = Reactor::instance();
  lock.unlock();
  std::optional<runtime::CancelCallback> wake_on_cancel;
  if (token.can_be_cancelled()) {
    wake_on_cancel.emplace(token, [&transfer, &reactor] {
      {
        std::lock_guard guard(transfer->mutex);
        transfer->changed.notify_all();
      }
      reactor.wake();
    });
  }
  // A thread that attends to something of its own while it waits in the kit
  // (the Python main thread, which alone runs signal handlers) does so here
  // too: no wait below lasts past its next tick, and the tick runs with no
  // lock held. A handler that raises cancels the token, which ends the wait.
  runtime::WaitTicker* const ticker = runtime::WaitTicker::current();
  Clock::time_point next_tick = ticker != nullptr ? ticker->tick_if_due() : Clock::time_point::max();
  const auto is_tick_due = [&] { return ticker != nullptr && Clock::now() >= next_tick; };
  const auto should_stop = [&] {
    if (is_tick_due()) return true;
    std::lock_guard guard(transfer->mutex);
    return is_done() || token.is_cancelled();
  };
  // One region for the whole wait rather than one per wake-up: each region
  // takes the runtime's pool lock twice.
  runtime::BlockingRegion blocked(runtime::BlockingRegion::Kind::kWaitOnly);
  for (;;) {
    const bool drove = reactor.try_drive(should_stop, next_tick);
    lock.lock();
    if (drove) transfer->is_start_unannounced = false;  // this front ran it
    if (!drove && !is_done() && !token.is_cancelled() && !is_tick_due()) {
      // Someone else drives: it runs our transfer. A start posted without
      // waking it needs the driver out of its wait to be seen; nothing
      // else does (a stream's reader waiting for its next piece posted
      // nothing), and a needless wake costs the driver a round.
      if (transfer->is_start_unannounced) {
        transfer->is_start_unannounced = false;
        lock.unlock();
        reactor.wake();
        lock.lock();
      }
      const auto is_woken = [&] { return is_done() || token.is_cancelled(); };
      if (ticker != nullptr) {
        transfer->changed.wait_until(lock, next_tick, is_woken);
      } else {
        transfer->changed.wait(lock, is_woken);
      }
    }
    const bool is_finished = is_done() || token.is_cancelled();
    lock.unlock();
    if (is_finished) break;
    if (is_tick_due()) next_tick = ticker->tick_if_due();
  }
  // The callback may be running and waiting for the mutex: it goes first.
  wake_on_cancel.reset();
  lock.lock();
  if (is_done()) return;
  lock.unlock();
  abandon(transfer);
  throw runtime::Cancelled(token.reason());
}

}  // namespace

std::string body_too_large(std::size_t limit) {
  return fmt::format("reply body too large (more than {} bytes)", limit);
}

CURLSH* make_client_share() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

ClientState::ClientState(ClientOptions client_options)
    : options(std::move(client_options)), trust_store(find_trust_store()) {
  ensure_curl_initialised();
  CURLSH* const share = make_client_share();
  if (share == nullptr) throw TransportError("curl_share_init failed");
  shares.push_back(ClientShare{share, 0});
}

ClientState::~ClientState() {
  // Only the driver touches the handles of a client that sent requests; a
  // client that never sent anything has no reactor to hand them to.
  if (shares.empty()) return;
  Reactor* const reactor = Reactor::if_started();
  // A pool a reactor of the parent process used is left as it is (see
  // pool_reactor): closing its connections could end the parent's.
  if (pool_reactor != nullptr && pool_reactor != reactor) return;
  if (reactor != nullptr) {
    reactor->release_client(std::move(shares), std::move(idle_handles));
  } else {
    for (const ClientShare& share : shares) curl_share_cleanup(share.share);
  }
}

Transfer::Transfer(std::shared_ptr<ClientState> owner, Request first_request, bool streamed)
    : client(std::move(owner)),
      is_streamed(streamed),
      deadline(deadline_after(client->options.timeout)),
      request(std::move(first_request)),
      redirects_left(client->options.max_redirects) {}

void clean_up(PooledHandle& handle) {
  if (handle.easy != nullptr) curl_easy_cleanup(handle.easy);
  handle.easy = nullptr;
  handle.header_list.reset();  // after the handle that read it
  handle.context.reset();  // libcurl no longer writes to it
}

Transfer::~Transfer() { clean_up(handle); }

}  // namespace detail

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (header.name.size() == name.size() && curl_strnequal(header.name.data(), name.data(), name.size())) {
      return std::string_view(header.value);
    }
  }
  return std::nullopt;
}

std::optional<Userinfo> userinfo_of(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<Userinfo> found;
  char* user = nullptr;
  char* password = nullptr;
  // The schemes the client sends to (http, https) parse; others need not.
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK && user != nullptr) {
    found = Userinfo{user, {}};
    if (curl_url_get(handle, CURLUPART_PASSWORD, &password, CURLU_URLDECODE) == CURLUE_OK && password != nullptr) {
      found->password = password;
    }
  }
  curl_free(user);
  curl_free(password);
  curl_url_cleanup(handle);
  return found;
}

namespace {

// Where the authority of `url` begins: after the scheme's ":" and the
// slashes that follow it, one to three of which libcurl takes
// ("http:/user@host" logs in as "user"). Nullopt for a text without a
// scheme, whatever "@" a query may hold, or without slashes ("mailto:").
std::optional<std::size_t> authority_start(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The characters of a scheme (ASCII, whatever the locale), a digit first
  // too: libcurl takes "1http:".
  const std::string_view scheme = url.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') || character == '+' || character == '-' || character == '.';
      })) {
    return std::nullopt;
  }
  const std::size_t start = std::min(url.find_first_not_of('/', colon + 1), url.size());
  if (start == colon + 1) return std::nullopt;
  return start;
}

// Passes each piece of `url` that a URL without its user information keeps
// to `keep`, in order, and each user information (its "@" left out) to `cut`.
template <typename Keep, typename Cut>
void split_userinfo(std::string_view url, Keep&& keep, Cut&& cut) {
  const std::optional<std::size_t> start = authority_start(url);
  if (!start) {
    keep(url);
    return;
  }
  keep(url.substr(0, *start));
  std::size_t from = *start;
  while (true) {
    const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
    // The last "@": a password may hold one written as it is.
    const std::size_t at = url.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos) break;
    cut(url.substr(from, at));
    // An empty host after it: the slashes that follow run on from those
    // kept into an authority of their own, as libcurl would read the rest.
    from += at + 1;
    const std::size_t next = std::min(url.find_first_not_of('/', from), url.size());
    keep(url.substr(from, next - from));
    from = next;
  }
  keep(url.substr(from));
}

}  // namespace

std::string without_userinfo(std::string_view url) {
  std::string kept;
  split_userinfo(url, [&](std::string_view piece) { kept.append(piece); }, [](std::string_view) {});
  return kept;
}

std::vector<std::string_view> written_userinfo(std::string_view url) {
  std::vector<std::string_view> found;
  split_userinfo(url, [](std::string_view) {}, [&](std::string_view userinfo) { found.push_back(userinfo); });
  return found;
}

// ---- PendingReply -----------------------------------------------------------

PendingReply::PendingReply(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
PendingReply::PendingReply(PendingReply&&) noexcept = default;
PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    detail::abandon(transfer_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
PendingReply::~PendingReply() { detail::abandon(transfer_); }

bool PendingReply::is_ready() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->phase == detail::Transfer::Phase::kDone;
}

Reply PendingReply::wait() {
  detail::Transfer& transfer = *transfer_;
  std::unique_lock lock(transfer.mutex);
  detail::wait_for_transfer(transfer_, lock, [&] { return transfer.phase == detail::Transfer::Phase::kDone; });
  if (transfer.error && transfer.error_before_head) throw TransportError(*transfer.error);
  Reply reply;
  reply.status = transfer.status;
  reply.headers = std::move(transfer.headers);
  reply.body = std::move(transfer.body);
  reply.body_error = std::move(transfer.error);
  // Written by the driver before it finished the transfer under the lock.
  reply.is_body_over_limit = transfer.is_body_over_limit;
  reply.trailers = std::move(transfer.trailers);
  return reply;
}

// ---- ReplyStream ------------------------------------------------------------

namespace {

// Appends the rest of `stream`'s body to `body`; false, and the piece that
// would cross it left out, once the body would go past `limit` (zero: no
// bound). Throws as next_chunk.
bool append_rest(ReplyStream& stream, std::size_t limit, std::string& body) {
  while (std::optional<std::string> piece = stream.next_chunk()) {
    if (limit != 0 && piece->size() > limit - body.size()) return false;
    body.append(*piece);
  }
  return true;
}

}  // namespace

ReplyStream::ReplyStream(std::shared_ptr<detail::Transfer> transfer, int status, std::vector<Header> headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&& other) noexcept {
  if (this != &other) {
    detail::abandon(transfer_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}
ReplyStream::~ReplyStream() { detail::abandon(transfer_); }

int ReplyStream::status() const { return status_; }
const std::vector<Header>& ReplyStream::headers() const { return headers_; }

std::optional<std::string> ReplyStream::next_chunk() {
  detail::Transfer& transfer = *transfer_;
  std::unique_lock lock(transfer.mutex);
  detail::wait_for_transfer(transfer_, lock, [&] {
    return transfer.has_piece() || transfer.phase == detail::Transfer::Phase::kDone;
  });
  if (!transfer.has_piece()) {
    if (transfer.error) throw TransportError(*transfer.error);
    return std::nullopt;
  }
  std::string piece = transfer.take_piece();
  transfer.queued_bytes -= piece.size();
  if (transfer.is_paused && !transfer.is_resume_requested &&
      transfer.queued_bytes < transfer.client->options.stream_buffer_bytes) {
    transfer.is_resume_requested = true;
    lock.unlock();
    detail::Reactor::instance().resume(transfer_);
  }
  return piece;
}

std::string ReplyStream::read_all() {
  const std::size_t limit = transfer_->client->options.max_body_bytes;
  std::string body;
  if (!append_rest(*this, limit, body)) throw TransportError(detail::body_too_large(limit));
  return body;
}

Reply ReplyStream::read_whole() && {
  Reply reply;
  reply.status = status_;
  reply.headers = std::move(headers_);
  const std::size_t limit = transfer_->client->options.max_body_bytes;
  try {
    if (!append_rest(*this, limit, reply.body)) {
      reply.body_error = detail::body_too_large(limit);
      reply.is_body_over_limit = true;
    }
  } catch (const TransportError& failure) {
    reply.body_error = failure.what();
  }
  if (!reply.body_error) {
    std::lock_guard lock(transfer_->mutex);
    reply.trailers = std::move(transfer_->trailers);
  }
  // A body past the bound is not read on: its transfer ends here rather
  // than when the spent stream is dropped.
  detail::abandon(transfer_);
  transfer_.reset();
  return reply;
}

// ---- Client -----------------------------------------------------------------

Client::Client(ClientOptions options) : state_(std::make_shared<detail::ClientState>(std::move(options))) {}

const ClientOptions& Client::options() const { return state_->options; }

PendingReply Client::start(Request request) const {
  return PendingReply(detail::launch(state_, std::move(request), false, false));
}

Reply Client::send(Request request) const {
  return PendingReply(detail::launch(state_, std::move(request), false, true)).wait();
}

ReplyStream Client::open(Request request) const {
  std::shared_ptr<detail::Transfer> transfer = detail::launch(state_, std::move(request), true, true);
  detail::Transfer& state = *transfer;
  std::unique_lock lock(state.mutex);
  try {
    detail::wait_for_transfer(transfer, lock, [&] { return state.phase != detail::Transfer::Phase::kStarted; });
  } catch (...) {
    // The wait lets go of the lock when it is cancelled; a failure of its own
    // may leave it either way.
    if (lock.owns_lock()) lock.unlock();
    detail::abandon(transfer);
    throw;
  }
  if (state.error && state.error_before_head) throw TransportError(*state.error);
  int status = state.status;
  std::vector<Header> headers = state.headers;
  lock.unlock();
  return ReplyStream(std::move(transfer), status, std::move(headers));
}

}  // namespace tarnwick::http
