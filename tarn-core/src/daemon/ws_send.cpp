// Sending to one WebSocket client: its bounded outbound queue (ClientSink),
// the transport that frames and batches what leaves (BatchingStream), and
// the writer that drains the one into the other, a batch per socket write.

#include "daemon/ws.hpp"

#include <boost/asio/write.hpp>

#include <variant>

namespace tarn_core::daemon {

// ---------------------------------------------------------------- ClientSink

bool ClientSink::push(Out item) {
  if (closed()) return true;
  {
    auto q = queue_.lock();
    if (q->size() >= cap_) return false;
    q->push_back(std::move(item));
  }
  notify_.notify();
  return true;
}

void ClientSink::clear() {
  std::deque<Out> dropped;  // freed after the lock
  queue_.lock()->swap(dropped);
}

void ClientSink::close() {
  closed_.store(true, std::memory_order_release);
  notify_.notify();
}

std::vector<Out> ClientSink::take_all() {
  auto q = queue_.lock();
  std::vector<Out> out(std::make_move_iterator(q->begin()), std::make_move_iterator(q->end()));
  q->clear();
  return out;
}

std::size_t ClientSink::size() const {
  return queue_.lock()->size();
}

namespace ws {

// ---------------------------------------------------------------- BatchingStream

void BatchingStream::append_frame(Opcode op, std::string_view payload) {
  auto& p = s_->pending;
  const std::size_t n = payload.size();
  p.reserve(p.size() + n + 10);
  p.push_back(static_cast<char>(0x80 | static_cast<unsigned>(op)));
  if (n < 126) {
    p.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    p.push_back(static_cast<char>(126));
    p.push_back(static_cast<char>(n >> 8));
    p.push_back(static_cast<char>(n & 0xFF));
  } else {
    p.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) p.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
  }
  p.append(payload);
}

async::Task<boost::system::error_code> BatchingStream::write_batch() {
  auto s = s_;
  if (claim_write(s)) co_await flush(s);
  co_return co_await drain();
}

async::Task<boost::system::error_code> BatchingStream::drain() {
  auto s = s_;
  auto done = s->flushed.subscribe();
  while (!s->failed && (s->flushing || !s->pending.empty())) co_await done.changed();
  co_return s->failed;
}

bool BatchingStream::claim_write(const std::shared_ptr<State>& s) {
  if (s->flushing || s->pending.empty() || s->failed) return false;
  s->flushing = true;
  return true;
}

void BatchingStream::start_flush(const std::shared_ptr<State>& s) {
  if (claim_write(s)) async::spawn(s->next.get_executor(), flush(s), "ws flush");
}

async::Task<void> BatchingStream::flush(std::shared_ptr<State> s) {
  while (!s->pending.empty() && !s->failed) {
    s->out.swap(s->pending);
    s->pending.clear();
    auto [ec, n] = co_await asio::async_write(s->next, asio::buffer(s->out), async::as_tuple);
    s->out.clear();
    if (ec) {
      s->failed = ec;
      s->pending.clear();
    }
  }
  s->flushing = false;
  s->flushed.send(++s->flushes);
}

// ---------------------------------------------------------------- writer

async::Task<void> writer(std::shared_ptr<Stream> ws, std::shared_ptr<ClientSink> sink) {
  auto& transport = ws->next_layer();
  for (;;) {
    if (sink->closed()) co_return;
    // Once a close frame has gone either way no data frame may follow.
    if (!ws->is_open()) {
      sink->close();
      co_return;
    }
    // One WebSocket message per item, written straight into the batch; one
    // socket write per batch. The next batch waits until this one is on the
    // socket, so a client that stops reading holds at most one batch here
    // besides its queue.
    for (auto& item : sink->take_all()) {
      if (auto* bytes = std::get_if<Out::Bytes>(&item.item))
        transport.append_frame(BatchingStream::Opcode::binary, **bytes);
      else
        transport.append_frame(BatchingStream::Opcode::text,
                               std::get<tarn_proto::SharedServerMsg>(item.item).text());
    }
    if (co_await transport.write_batch()) {
      sink->close();
      co_return;
    }
    co_await sink->notify().wait();
  }
}

}  // namespace ws
}  // namespace tarn_core::daemon
