// The telnet side of TCP sessions (RFC 854 with option negotiation, RFC 855
// subnegotiation, RFC 1091 terminal type and RFC 1073 window size). This side never
// starts a negotiation; it answers each option at most once per change of its state,
// so a server that repeats a request cannot make negotiation loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "term/session.hpp"

namespace vornik::term::telnet {

inline constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr unsigned char OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_TTYPE = 24, OPT_NAWS = 31;

// A subnegotiation longer than this is not one a terminal needs: the rest of it is
// dropped until IAC SE, so a hostile server cannot grow the buffer without end.
inline constexpr std::size_t kMaxSubnegotiation = 4096;

// IAC SB NAWS width height IAC SE, each size byte doubled when it is 255.
std::string build_naws_message(std::uint16_t width, std::uint16_t height);

// What session_write sends to a telnet server for `data`.
std::string encode_input(std::string_view data, bool binary_mode, EolMode eol);

EolMode eol_from_profile(const Json& profile);

class Parser {
public:
    Parser(std::uint16_t cols, std::uint16_t rows) : m_cols(cols), m_rows(rows) {}

    // Runs received bytes through the state machine: cleaned data for the terminal
    // goes to `data`, answers for the server to `replies`.
    void feed(std::string_view in, std::string& data, std::string& replies);

    bool local_on(unsigned char opt) const;
    bool remote_on(unsigned char opt) const;

private:
    enum class State { Data, AfterIac, AfterVerb, AfterSb, InSb, InSbAfterIac };
    void negotiate(unsigned char verb, unsigned char opt, std::string& replies);
    void end_subnegotiation(std::string& replies);

    std::uint16_t m_cols, m_rows;
    State m_state = State::Data;
    unsigned char m_verb = 0;
    unsigned char m_sb_option = 0;
    std::string m_sb;
    bool m_cr = false;
    std::map<unsigned char, bool> m_remote;  // options the server offered (WILL/WONT)
    std::map<unsigned char, bool> m_local;   // options the server asked of us (DO/DONT)
};

}  // namespace vornik::term::telnet
