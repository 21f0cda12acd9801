#pragma once
// The built-in tunnel: which bore server a share uses when no other is chosen,
// and the key that unscrambles tunnel secrets (the built-in one below and the
// ones the service sends with its tunnel list). A packager may set the
// defaults at configure time; a self-hosting user points the program at a
// server of their own through the environment variables named here.
#include <string>

#include "pwg/BuildSettings.hpp"

#ifndef PWG_DEFAULT_TUNNEL_HOST
#define PWG_DEFAULT_TUNNEL_HOST "tunnel.parcelwing.app"
#endif

// The built-in server's secret, scrambled with the default key below; the
// plain text is never in the source or the binary.
#ifndef PWG_DEFAULT_TUNNEL_SECRET
#define PWG_DEFAULT_TUNNEL_SECRET                                                              \
    "\x25\x4f\x53\x59\x3b\x30\x57\x46\x18\x1f\x59\x21\x53\x7a\x35\x4a\x19\x24\x76\x2f\x2f\x48" \
    "\x38\x39\x06\x55\x56\x03\x5e\x1e"
#endif

// Must equal the key the service scrambles its tunnel secrets with.
#ifndef PWG_DEFAULT_TUNNEL_SECRET_KEY
#define PWG_DEFAULT_TUNNEL_SECRET_KEY "Pw9#kT2vQx!m7Lr$zB4nJ8^sD1fH6&gY3cW5*eK0aU(iO-pV+q"
#endif

namespace pwg {

// Host name of the built-in tunnel server; the bore client talks to port 443
// of "0." followed by it, and the reachability probe to "https://{host}/".
inline const BuildSetting BUILTIN_TUNNEL{"PWG_TUNNEL_HOST", PWG_DEFAULT_TUNNEL_HOST};

// The built-in server's secret. The built-in value is scrambled; a value from
// PWG_TUNNEL_SECRET is the plain secret of the user's own server. Read it
// through builtinTunnelSecret().
inline const BuildSetting BUILTIN_TUNNEL_SECRET{"PWG_TUNNEL_SECRET", PWG_DEFAULT_TUNNEL_SECRET};

inline const BuildSetting TUNNEL_SECRET_KEY{"PWG_TUNNEL_SECRET_KEY", PWG_DEFAULT_TUNNEL_SECRET_KEY};

}  // namespace pwg
