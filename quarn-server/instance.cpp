/*
 * Carries requests to an agent instance and brings the replies back. A request is queued on the
 * instance's channel together with a one-shot reply sender, and the caller waits on the other end;
 * a closed queue or a dropped sender is taken to mean that the instance has exited. Prompts also
 * register a CancelSignal in the instance's PromptSignals, which instance_cancel fires, so a
 * cancel can end a prompt that is still queued. initialize_or_stderr_event races the initialize
 * exchange against two watcher channels.
 */
#include "quarn-server/instance.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "acp-ext/meta.h"
#include "base/race.h"
#include "quarn-server/logging.h"

namespace quarn_server {

namespace asio = boost::asio;

// Once fired, the signal stays fired, so later waits return at once and a second call finds no
// waiters. The waiters are swapped out under the lock and woken after it is released, so that no
// woken code runs while mutex_ is held.
void CancelSignal::fire() {
  std::vector<base::Channel<bool>::Sender> waiting;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    waiting.swap(waiters_);
  }
  for (auto& w : waiting) w.try_send(true);
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

asio::awaitable<void> CancelSignal::wait() {
  auto [tx, rx] = base::Channel<bool>::create(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that guards the registration: if the two were split, a fire in
    // between would miss this waiter and leave it waiting.
    if (fired_) co_return;
    waiters_.push_back(std::move(tx));
  }
  // A value when fired; "closed" when the signal went away; "cancelled" when this wait lost.
  (void)co_await rx.receive();
}

void PromptSignals::add(const std::string& session_id, std::shared_ptr<CancelSignal> signal) {
  std::lock_guard lock(mutex_);
  signals_.emplace(session_id, std::move(signal));
}

// Matches by pointer as well as by session id, so a prompt that ends takes out its own signal and
// not that of another prompt in the same session. A signal already gone is ignored.
void PromptSignals::remove(const std::string& session_id, const std::shared_ptr<CancelSignal>& signal) {
  std::lock_guard lock(mutex_);
  auto [begin, end] = signals_.equal_range(session_id);
  for (auto it = begin; it != end; ++it) {
    if (it->second == signal) {
      signals_.erase(it);
      return;
    }
  }
}

// Returns how many signals were found, 0 when the session has no registered prompt. They stay
// registered, since instance_prompt removes its own, so a repeated cancel can count them again.
std::size_t PromptSignals::fire(const std::string& session_id) {
  std::vector<std::shared_ptr<CancelSignal>> found;
  {
    std::lock_guard lock(mutex_);
    auto [begin, end] = signals_.equal_range(session_id);
    for (auto it = begin; it != end; ++it) found.push_back(it->second);
  }
  for (auto& s : found) s->fire();
  return found.size();
}

acp::PromptResponse cancelled_prompt_response() {
  acp::PromptResponse response;
  response.stop_reason = "cancelled";
  return response;
}

namespace {

base::Error instance_gone(const AgentInstance& instance) {
  return acp_ext::internal_error(fmt::format("agent instance {} has exited", instance.id));
}

// Queues one request of kind `Kind` and waits for its reply.
template <class Kind, class Response, class Payload>
asio::awaitable<base::Result<Response>> forward(std::shared_ptr<AgentInstance> instance, Payload payload,
                                                std::shared_ptr<CancelSignal> answered = nullptr) {
  // reply goes with the request and answer stays here. If the instance's side drops the request
  // unanswered, the sender is destroyed and answer.receive() below ends without a value.
  auto [reply, answer] = base::OneShot<base::Result<Response>>::create(co_await asio::this_coro::executor);
  // Built before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
  InstanceRequest queued = [&] {
    if constexpr (requires { &Kind::answered; }) {
      return InstanceRequest{Kind{std::move(payload), std::move(reply), std::move(answered)}};
    } else {
      return InstanceRequest{Kind{std::move(payload), std::move(reply)}};
    }
  }();
  auto sent = co_await instance->requests.send(std::move(queued));
  if (!sent) co_return base::fail(instance_gone(*instance));
  auto got = co_await answer.receive();
  if (!got) co_return base::fail(instance_gone(*instance));
  co_return std::move(*got);
}

}  // namespace

// Not a coroutine itself: it moves its arguments into forward's frame, so the returned awaitable
// owns all it needs. The typed wrappers down to instance_set_session_model work the same way.
asio::awaitable<base::Result<acp::InitializeResponse>> instance_initialize(std::shared_ptr<AgentInstance> instance,
                                                                          acp::InitializeRequest request) {
  return forward<InstanceRequest::Initialize, acp::InitializeResponse>(std::move(instance), std::move(request));
}

asio::awaitable<base::Result<acp::AuthenticateResponse>> instance_authenticate(std::shared_ptr<AgentInstance> instance,
                                                                              acp::AuthenticateRequest request) {
  return forward<InstanceRequest::Authenticate, acp::AuthenticateResponse>(std::move(instance), std::move(request));
}

asio::awaitable<base::Result<acp::NewSessionResponse>> instance_new_session(std::shared_ptr<AgentInstance> instance,
                                                                           acp::NewSessionRequest request,
                                                                           std::shared_ptr<CancelSignal> answered) {
  return forward<InstanceRequest::NewSession, acp::NewSessionResponse>(std::move(instance), std::move(request),
                                                                       std::move(answered));
}

asio::awaitable<base::Result<acp::LoadSessionResponse>> instance_load_session(std::shared_ptr<AgentInstance> instance,
                                                                             acp::LoadSessionRequest request,
                                                                             std::shared_ptr<CancelSignal> answered) {
  return forward<InstanceRequest::LoadSession, acp::LoadSessionResponse>(std::move(instance), std::move(request),
                                                                         std::move(answered));
}

asio::awaitable<base::Result<acp::SetSessionModeResponse>> instance_set_session_mode(
    std::shared_ptr<AgentInstance> instance, acp::SetSessionModeRequest request) {
  return forward<InstanceRequest::SetSessionMode, acp::SetSessionModeResponse>(std::move(instance), std::move(request));
}

asio::awaitable<base::Result<acp::SetSessionModelResponse>> instance_set_session_model(
    std::shared_ptr<AgentInstance> instance, acp::SetSessionModelRequest request) {
  return forward<InstanceRequest::SetSessionModel, acp::SetSessionModelResponse>(std::move(instance),
                                                                                 std::move(request));
}

// The same exchange as forward, spelled out because ExtMethod carries two values ahead of its
// reply, where forward builds a kind from one payload.
asio::awaitable<base::Result<base::json::RawJson>> instance_ext_method(std::shared_ptr<AgentInstance> instance,
                                                                      std::string method, base::json::RawJson params) {
  auto [reply, answer] = base::OneShot<base::Result<base::json::RawJson>>::create(co_await asio::this_coro::executor);
  InstanceRequest queued{InstanceRequest::ExtMethod{std::move(method), std::move(params), std::move(reply)}};
  auto sent = co_await instance->requests.send(std::move(queued));
  if (!sent) co_return base::fail(instance_gone(*instance));
  auto got = co_await answer.receive();
  if (!got) co_return base::fail(instance_gone(*instance));
  co_return std::move(*got);
}

// Unlike forward, this reports a vanished instance as a successful reply with stop reason
// "cancelled". Errors sent as the reply are still returned as errors.
asio::awaitable<base::Result<acp::PromptResponse>> instance_prompt(std::shared_ptr<AgentInstance> instance,
                                                                  acp::PromptRequest request) {
  const std::string session_id = request.session_id;
  auto signal = std::make_shared<CancelSignal>();
  // Registered before the send, which may suspend: a cancel in that time fires the signal, and
  // signal->wait() below then returns at once.
  instance->prompts->add(session_id, signal);
  auto [reply, answer] = base::OneShot<base::Result<acp::PromptResponse>>::create(co_await asio::this_coro::executor);

  base::Result<acp::PromptResponse> outcome = cancelled_prompt_response();
  bool exited = false;
  InstanceRequest queued{InstanceRequest::Prompt{std::move(request), signal, std::move(reply)}};
  auto sent = co_await instance->requests.send(std::move(queued));
  if (!sent) {
    exited = true;
  } else {
    // The instance thread races the child's answer against the same signal; racing here too
    // answers a prompt that a cancel caught while it still waited in the queue.
    // The race is made in a statement of its own: g++ 12 destroys temporary arguments of a
    // coroutine call inside co_await twice.
    auto racing = base::race(answer.receive(), signal->wait());
    auto won = co_await std::move(racing);
    // Index 0 is the reply, index 1 the signal; when the signal wins, outcome stays cancelled and
    // exited stays false, so no warning is logged.
    if (won.index() == 0) {
      auto& got = std::get<0>(won);
      if (got) {
        outcome = std::move(*got);
      } else {
        exited = true;
      }
    }
  }
  // Failed send, reply and cancel all come through here; without this step the signal would linger
  // and later cancels would count a finished prompt.
  instance->prompts->remove(session_id, signal);
  if (exited) {
    SPDLOG_LOGGER_WARN(target_logger("quarn_server::instance"),
                       "[quarn-acp] Agent exited without responding to prompt for session {}. Returning "
                       "'cancelled' per ACP spec.",
                       session_id);
  }
  co_return outcome;
}

asio::awaitable<base::Status> instance_cancel(std::shared_ptr<AgentInstance> instance,
                                              acp::CancelNotification notification) {
  auto log = target_logger("quarn_server");
  // Fired first, so that waiting prompts are answered even if the instance can no longer take the
  // notification. The notification is forwarded even when no prompt was found.
  if (instance->prompts->fire(notification.session_id) > 0) {
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] Signaling cancellation for session {}", notification.session_id);
  } else {
    SPDLOG_LOGGER_DEBUG(log, "[quarn-acp] No active prompt to cancel for session {}", notification.session_id);
  }
  auto [reply, answer] = base::OneShot<base::Status>::create(co_await asio::this_coro::executor);
  CancelRequest queued{std::move(notification), std::move(reply)};
  // cancels is a channel apart from requests, so the notification does not line up behind queued
  // requests.
  auto sent = co_await instance->cancels.send(std::move(queued));
  if (!sent) co_return base::fail(instance_gone(*instance));
  auto got = co_await answer.receive();
  if (!got) co_return base::fail(instance_gone(*instance));
  co_return std::move(*got);
}

namespace {

// Waits for one value of a watcher channel; a channel that closes empty never completes (until
// cancelled), which takes it out of the race.
template <class T>
asio::awaitable<T> next_event(typename base::Channel<T>::Receiver& events) {
  auto got = co_await events.receive();
  if (got) co_return std::move(*got);
  // time_point::max() keeps the timer from expiring, so only cancellation ends this wait.
  // redirect_error puts that into ec instead of throwing, and the T{} returned afterwards belongs
  // to a race already decided.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return T{};
}

}  // namespace

// The first of the three to finish ends the wait, and the others are cancelled. The receivers are
// held by reference, so the caller must keep both alive until this ends.
asio::awaitable<InitializeOutcome> initialize_or_stderr_event(std::shared_ptr<AgentInstance> instance,
                                                              acp::InitializeRequest request,
                                                              base::Channel<std::string>::Receiver& sign_in_urls,
                                                              base::Channel<bool>::Receiver& missing_module) {
  using namespace asio::experimental::awaitable_operators;
  // Made in a statement of its own: g++ 12 destroys temporaries of a co_await expression twice.
  auto racing = instance_initialize(std::move(instance), std::move(request)) || next_event<std::string>(sign_in_urls) ||
                next_event<bool>(missing_module);
  auto won = co_await std::move(racing);
  // The indices follow the order of the operands above. A failed initialize also arrives as index
  // 0, since its error is a value and not an exception.
  switch (won.index()) {
    case 0:
      co_return InitializeOutcome(std::move(std::get<0>(won)));
    case 1:
      co_return InitializeOutcome(SignInUrl{std::move(std::get<1>(won))});
    default:
      co_return InitializeOutcome(MissingModule{});
  }
}

}  // namespace quarn_server
