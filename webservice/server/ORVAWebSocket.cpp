/*
 * Decodes WebSocket frames received from a client into whole messages, and encodes frames for
 * sending. Next parses frames in place from the front of the caller's buffer and removes each one
 * it consumes. It joins data fragments through m_bInMessage, m_messageOpcode and m_message, which
 * persist across calls, while control frames pass through between fragments. The caller calls Next
 * until it returns kNeedMore and closes the connection with usCloseCode on kError.
 * OrvaWsFrameHeader builds the header for both senders: OrvaWsFrame and OrvaWsCloseFrame write
 * unmasked single frames, and OrvaWsClientFrame writes masked ones.
 */
#include "webservice/server/ORVAWebSocket.h"

#include "foundation/StringConvert.h"

namespace {

// Opcodes 0x8 to 0xF have bit 3 set, which marks them as control frames.
bool IsControl(uint8_t op) { return (op & 0x8) != 0; }

// Close codes a peer may send (RFC 6455 section 7.4).
bool IsValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // For example, 1001 passes, while 1005 (and 1004 and 1006) are refused.
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

CORVAWsDecoder::Result CORVAWsDecoder::Next(std::string& buf, ORVA_WS_MESSAGE& msg,
                                            uint16_t& usCloseCode) {
  for (;;) {
    if (buf.size() < 2) return kNeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    bool fin = (p[0] & 0x80) != 0;
    uint8_t rsv = p[0] & 0x70;
    uint8_t op = p[0] & 0x0F;
    bool masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7F;
    size_t head = 2;

    // Checks that need only the first two bytes come first, so that a bad frame is refused
    // before its payload is waited for.
    if (rsv != 0 || !masked) {
      usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
      return kError;
    }
    if (op != ORVA_WS_OP_CONTINUATION && op != ORVA_WS_OP_TEXT && op != ORVA_WS_OP_BINARY &&
        op != ORVA_WS_OP_CLOSE && op != ORVA_WS_OP_PING && op != ORVA_WS_OP_PONG) {
      usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
      return kError;
    }
    // Control frames may not be fragmented and carry at most 125 bytes, so they never use the
    // extended length forms.
    if (IsControl(op) && (!fin || len > 125)) {
      usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
      return kError;
    }
    // A continuation frame is only valid while a fragmented message is open, and a new text or
    // binary frame is invalid while one is.
    if (op == ORVA_WS_OP_CONTINUATION && !m_bInMessage) {
      usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
      return kError;
    }
    if ((op == ORVA_WS_OP_TEXT || op == ORVA_WS_OP_BINARY) && m_bInMessage) {
      usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
      return kError;
    }

    if (len == 126) {
      if (buf.size() < 4) return kNeedMore;
      // The 16-bit length is big-endian: bytes 0x01 0x2C give 300.
      len = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (buf.size() < 10) return kNeedMore;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
      // A 64-bit length with its top bit set is refused.
      if (len >> 63) {
        usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
        return kError;
      }
    }
    // Control payloads do not count toward the open message's size.
    size_t already = IsControl(op) ? 0 : m_message.size();
    // len is checked alone first, so once it is at most m_ulMaxMessage, already + len cannot
    // overflow.
    if (len > m_ulMaxMessage || already + len > m_ulMaxMessage) {
      usCloseCode = ORVA_WS_CLOSE_TOO_BIG;
      return kError;
    }
    head += 4;  // the mask
    // An incomplete frame leaves buf untouched, and the next call parses its header again.
    if (buf.size() < head + len) return kNeedMore;

    const uint8_t* mask = p + head - 4;
    std::string payload(static_cast<size_t>(len), '\0');
    // Each payload byte i is XORed with mask byte i mod 4.
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(p[head + i] ^ mask[i & 3]);
    buf.erase(0, head + static_cast<size_t>(len));

    if (IsControl(op)) {
      msg.opcode = op;
      msg.closeCode = 0;
      if (op == ORVA_WS_OP_CLOSE) {
        // A close payload of one byte is invalid. An empty one is accepted and reported with
        // closeCode 0.
        if (payload.size() == 1) {
          usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
          return kError;
        }
        if (payload.size() >= 2) {
          uint16_t code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
          if (!IsValidCloseCode(code)) {
            usCloseCode = ORVA_WS_CLOSE_PROTOCOL;
            return kError;
          }
          // Any reason text after the two code bytes must be valid UTF-8.
          if (!CStringConvert::IsValidUtf8(std::string_view(payload).substr(2))) {
            usCloseCode = ORVA_WS_CLOSE_BAD_DATA;
            return kError;
          }
          msg.closeCode = code;
        }
      }
      msg.payload = std::move(payload);
      return kMessage;
    }

    if (op != ORVA_WS_OP_CONTINUATION) {
      m_bInMessage = true;
      m_messageOpcode = op;
      m_message.clear();
    }
    m_message += payload;
    // For a non-final fragment, the loop goes on to the next frame already in buf.
    if (!fin) continue;

    m_bInMessage = false;
    // UTF-8 is checked on the joined message, because one character may be split across fragments.
    if (m_messageOpcode == ORVA_WS_OP_TEXT && !CStringConvert::IsValidUtf8(m_message)) {
      usCloseCode = ORVA_WS_CLOSE_BAD_DATA;
      return kError;
    }
    msg.opcode = m_messageOpcode;
    msg.closeCode = 0;
    msg.payload = std::move(m_message);
    // m_message is cleared after the move so it is empty for the next message.
    m_message.clear();
    return kMessage;
  }
}

size_t OrvaWsFrameHeader(uint8_t opcode, bool bFin, bool bMasked, uint64_t ulPayload,
                         uint8_t (&header)[ORVA_WS_MAX_HEADER]) {
  header[0] = static_cast<uint8_t>((bFin ? 0x80 : 0) | (opcode & 0x0F));
  const uint8_t mask = bMasked ? 0x80 : 0;
  // Lengths below 126 fit in the seven low bits. 126 marks a 16-bit length and 127 a 64-bit one;
  // 300, for example, gives 0x7E 0x01 0x2C and a 4-byte header.
  if (ulPayload < 126) {
    header[1] = static_cast<uint8_t>(mask | ulPayload);
    return 2;
  }
  if (ulPayload <= 0xFFFF) {
    header[1] = mask | 126;
    header[2] = static_cast<uint8_t>(ulPayload >> 8);
    header[3] = static_cast<uint8_t>(ulPayload & 0xFF);
    return 4;
  }
  header[1] = mask | 127;
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(ulPayload >> (8 * (7 - i)));
  return 10;
}

std::string OrvaWsFrame(uint8_t opcode, std::string_view payload) {
  uint8_t header[ORVA_WS_MAX_HEADER];
  // Frames from this side are sent as one final frame with no mask.
  size_t h = OrvaWsFrameHeader(opcode, true, false, payload.size(), header);
  std::string f;
  f.reserve(h + payload.size());
  f.append(reinterpret_cast<const char*>(header), h);
  f.append(payload);
  return f;
}

std::string OrvaWsCloseFrame(uint16_t usCode) {
  // Code 0 sends a close frame with an empty payload.
  if (usCode == 0) return OrvaWsFrame(ORVA_WS_OP_CLOSE, {});
  // The code goes out big-endian: 1000 becomes 0x03 0xE8.
  char code[2] = {static_cast<char>(usCode >> 8), static_cast<char>(usCode & 0xFF)};
  return OrvaWsFrame(ORVA_WS_OP_CLOSE, std::string_view(code, 2));
}

std::string OrvaWsClientFrame(uint8_t opcode, std::string_view payload, bool bFin,
                              uint32_t mask) {
  uint8_t header[ORVA_WS_MAX_HEADER];
  size_t h = OrvaWsFrameHeader(opcode, bFin, true, payload.size(), header);
  std::string f(reinterpret_cast<const char*>(header), h);
  size_t n = payload.size();
  // The 32-bit mask is split most significant byte first, and that order is written after the
  // header and used to XOR the payload.
  uint8_t m[4] = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
  f.append(reinterpret_cast<const char*>(m), 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ m[i & 3]);
  return f;
}
