#include "term/telnet.hpp"

namespace vornik::term::telnet {

namespace {
void put(std::string& out, unsigned char b) { out.push_back(static_cast<char>(b)); }
void put3(std::string& out, unsigned char a, unsigned char b, unsigned char c) {
    put(out, a);
    put(out, b);
    put(out, c);
}
}  // namespace

std::string build_naws_message(std::uint16_t w, std::uint16_t h) {
    std::string m;
    put3(m, IAC, SB, OPT_NAWS);
    for (unsigned char b : {static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w & 0xFF),
                            static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h & 0xFF)}) {
        put(m, b);
        if (b == IAC) put(m, b);  // RFC 1073: a 255 in the sizes is sent as IAC IAC
    }
    put(m, IAC);
    put(m, SE);
    return m;
}

std::string encode_input(std::string_view data, bool binary_mode, EolMode eol) {
    std::string out;
    out.reserve(data.size() + 8);
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        if (b == IAC) {
            put(out, IAC);
            put(out, IAC);
        } else if (b == '\r' && !binary_mode) {
            // RFC 854: CR must be followed by LF or NUL on the wire.
            if (i + 1 < data.size() && (data[i + 1] == '\n' || data[i + 1] == '\0')) {
                out.push_back('\r');
                out.push_back(data[i + 1]);
                ++i;
            } else if (eol == EolMode::CrNul) {
                out.push_back('\r');
                out.push_back('\0');
            } else if (eol == EolMode::Cr) {
                out.push_back('\r');
            } else {
                out.append("\r\n");
            }
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

EolMode eol_from_profile(const Json& profile) {
    if (!profile.is_object()) return EolMode::CrLf;
    auto it = profile.find("telnetEol");
    if (it == profile.end() || !it->is_string()) return EolMode::CrLf;
    const auto& s = it->get_ref<const std::string&>();
    if (s == "cr-nul") return EolMode::CrNul;
    if (s == "cr") return EolMode::Cr;
    return EolMode::CrLf;
}

bool Parser::local_on(unsigned char opt) const {
    auto it = m_local.find(opt);
    return it != m_local.end() && it->second;
}
bool Parser::remote_on(unsigned char opt) const {
    auto it = m_remote.find(opt);
    return it != m_remote.end() && it->second;
}

void Parser::feed(std::string_view in, std::string& data, std::string& replies) {
    for (char ch : in) {
        auto b = static_cast<unsigned char>(ch);
        switch (m_state) {
        case State::Data:
            if (b == IAC) m_state = State::AfterIac;
            else if (b == 0 && m_cr) {
                // CR NUL is a bare CR, unless the server sends binary.
                if (remote_on(OPT_BINARY)) put(data, b);
                m_cr = false;
            } else {
                put(data, b);
                m_cr = b == '\r';
            }
            break;
        case State::AfterIac:
            if (b == WILL || b == WONT || b == DO || b == DONT) {
                m_verb = b;
                m_state = State::AfterVerb;
            } else if (b == SB) {
                m_state = State::AfterSb;
            } else {
                if (b == IAC) {
                    put(data, IAC);
                    m_cr = false;
                }
                m_state = State::Data;
            }
            break;
        case State::AfterVerb:
            negotiate(m_verb, b, replies);
            m_state = State::Data;
            break;
        case State::AfterSb:
            m_sb_option = b;
            m_sb.clear();
            m_state = State::InSb;
            break;
        case State::InSb:
            if (b == IAC) m_state = State::InSbAfterIac;
            else if (m_sb.size() < kMaxSubnegotiation) put(m_sb, b);
            break;
        case State::InSbAfterIac:
            if (b == SE) {
                end_subnegotiation(replies);
                m_state = State::Data;
            } else {
                if (m_sb.size() < kMaxSubnegotiation) put(m_sb, b);
                m_state = State::InSb;
            }
            break;
        }
    }
}

void Parser::negotiate(unsigned char verb, unsigned char opt, std::string& replies) {
    auto state_of = [](const std::map<unsigned char, bool>& m, unsigned char o) -> int {
        auto it = m.find(o);
        return it == m.end() ? -1 : (it->second ? 1 : 0);
    };
    switch (verb) {
    case WILL: {
        bool accepted = opt == OPT_BINARY || opt == OPT_ECHO || opt == OPT_SGA;
        int st = state_of(m_remote, opt);
        if (accepted) {
            if (st != 1) {
                put3(replies, IAC, DO, opt);
                m_remote[opt] = true;
            }
        } else if (st != 0) {
            put3(replies, IAC, DONT, opt);
            m_remote[opt] = false;
        }
        break;
    }
    case WONT:
        if (state_of(m_remote, opt) != 0) {
            put3(replies, IAC, DONT, opt);
            m_remote[opt] = false;
        }
        break;
    case DO: {
        bool accepted = opt == OPT_BINARY || opt == OPT_SGA || opt == OPT_TTYPE || opt == OPT_NAWS;
        int st = state_of(m_local, opt);
        if (accepted) {
            if (st != 1) {
                put3(replies, IAC, WILL, opt);
                m_local[opt] = true;
                if (opt == OPT_NAWS) replies += build_naws_message(m_cols, m_rows);
            }
        } else if (st != 0) {
            put3(replies, IAC, WONT, opt);
            m_local[opt] = false;
        }
        break;
    }
    case DONT:
        if (state_of(m_local, opt) != 0) {
            put3(replies, IAC, WONT, opt);
            m_local[opt] = false;
        }
        break;
    }
}

void Parser::end_subnegotiation(std::string& replies) {
    // RFC 1091: IAC SB TERMINAL-TYPE SEND IAC SE asks for IAC SB TERMINAL-TYPE IS ... IAC SE.
    if (m_sb_option == OPT_TTYPE && !m_sb.empty() && static_cast<unsigned char>(m_sb[0]) == 1) {
        put3(replies, IAC, SB, OPT_TTYPE);
        put(replies, 0);
        replies += "xterm-256color";
        put(replies, IAC);
        put(replies, SE);
    }
    m_sb.clear();
}

}  // namespace vornik::term::telnet
