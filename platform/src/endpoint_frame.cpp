/*
 * Converts message frames to and from a byte stream: a header of eight little-endian 32-bit words
 * (magic, kind, sequence, sender, msg, wParam, lParam, payload length) followed by the payload.
 * encodeFrame and decodeFrame apply the same header rules through headerIsValid. FrameAssembler
 * collects bytes as they arrive from a stream and hands out whole frames one at a time through
 * decodeFrame. After the first invalid frame it drops its buffer and refuses all further input.
 */
#include "platform/endpoint_frame.h"

#include "platform/byte_order.h"

#include <cstring>

namespace vantry::platform::wire {
namespace {

// Plain Post, Send and Reply frames must carry no payload. CopyData frames must use kMsgCopyData
// and stay within kMaxCopyDataBytes. A kind outside the switch falls through to false.
bool headerIsValid(FrameKind kind, WindowHandle sender, std::uint32_t msg, std::size_t dataLength)
{
    if (sender > kMaxHandle)
        return false;
    switch (kind) {
    case FrameKind::Post:
    case FrameKind::Send:
    case FrameKind::Reply:
        return dataLength == 0;
    case FrameKind::CopyData:
        return msg == kMsgCopyData && dataLength <= kMaxCopyDataBytes;
    }
    return false;
}

// Accepts only kind words that fall numerically between Post and Reply, so a raw word is never
// cast to an undeclared enumerator.
bool isKnownKind(std::uint32_t kind)
{
    return kind >= static_cast<std::uint32_t>(FrameKind::Post) && kind <= static_cast<std::uint32_t>(FrameKind::Reply);
}

} // namespace

std::vector<std::uint8_t> encodeFrame(const Frame& frame)
{
    // An invalid frame yields an empty vector, which callers can tell apart from any real encoding
    // because that always holds at least the header.
    if (!headerIsValid(frame.kind, frame.sender, frame.msg, frame.data.size()))
        return {};
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderBytes + frame.data.size());
    appendLe32(out, kFrameMagic);
    appendLe32(out, static_cast<std::uint32_t>(frame.kind));
    appendLe32(out, frame.sequence);
    appendLe32(out, frame.sender);
    appendLe32(out, frame.msg);
    appendLe32(out, frame.wParam);
    appendLe32(out, static_cast<std::uint32_t>(frame.lParam));
    appendLe32(out, static_cast<std::uint32_t>(frame.data.size()));
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    return out;
}

// Returns NeedMore while the header or the payload is incomplete, and leaves `frame` untouched
// until Complete. `consumed` stays 0 unless a whole frame was read.
DecodeStatus decodeFrame(const std::uint8_t* bytes, std::size_t size, Frame& frame, std::size_t& consumed)
{
    consumed = 0;
    // Judge the magic as soon as it can be seen, so garbage is dropped at once.
    const std::size_t magicBytes = size < 4 ? size : 4;
    // With only 2 bytes available, bytes 0 and 1 are compared with the magic's two low-order
    // bytes, so a wrong prefix is rejected before the header is complete.
    for (std::size_t i = 0; i < magicBytes; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(kFrameMagic >> (8 * i)))
            return DecodeStatus::Invalid;
    }
    if (size < kHeaderBytes)
        return DecodeStatus::NeedMore;
    const std::uint32_t kindWord = getLe32(bytes + 4);
    if (!isKnownKind(kindWord))
        return DecodeStatus::Invalid;
    const auto kind = static_cast<FrameKind>(kindWord);
    const WindowHandle sender = getLe32(bytes + 12);
    const std::uint32_t msg = getLe32(bytes + 16);
    const std::size_t dataLength = getLe32(bytes + 28);
    if (!headerIsValid(kind, sender, msg, dataLength))
        return DecodeStatus::Invalid;
    // Here size is at least kHeaderBytes, so the subtraction cannot wrap, and no addition of an
    // untrusted length is needed.
    if (size - kHeaderBytes < dataLength)
        return DecodeStatus::NeedMore;
    frame.kind = kind;
    frame.sequence = getLe32(bytes + 8);
    frame.sender = sender;
    frame.msg = msg;
    frame.wParam = getLe32(bytes + 20);
    frame.lParam = static_cast<std::int32_t>(getLe32(bytes + 24));
    frame.data.assign(bytes + kHeaderBytes, bytes + kHeaderBytes + dataLength);
    consumed = kHeaderBytes + dataLength;
    return DecodeStatus::Complete;
}

void FrameAssembler::append(const std::uint8_t* bytes, std::size_t size)
{
    if (invalid_ || size == 0)
        return;
    // Drop what was consumed before growing, so the buffer stays near one frame's size.
    if (start_ > 0 && (start_ == buffer_.size() || start_ > 65536)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
}

DecodeStatus FrameAssembler::next(Frame& frame)
{
    if (invalid_)
        return DecodeStatus::Invalid;
    std::size_t consumed = 0;
    // NeedMore leaves buffer and offset as they are, so the caller appends more bytes and calls
    // again.
    const DecodeStatus status = decodeFrame(buffer_.data() + start_, buffer_.size() - start_, frame, consumed);
    if (status == DecodeStatus::Invalid) {
        invalid_ = true;
        buffer_.clear();
        start_ = 0;
    } else if (status == DecodeStatus::Complete) {
        start_ += consumed;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
    }
    return status;
}

} // namespace vantry::platform::wire
