/*
 * Help texts of the command tree. The Tree constructor uses kCliAbout as the top level's
 * description. On --help at the top level, parse_command_line swaps in kCliLongAbout.
 */
#pragma once
// Texts of the command tree that stand outside a single option.
namespace tessary_pruv_cli::help_texts {

inline constexpr const char* kCliAbout = "Tessary-Pruv CLI — interact with a Tessary-Pruv relay";

// The first line repeats kCliAbout, so the long help opens with the same title. The variable
// names, default URL and exit-code table here are plain text, so a change to the code they
// describe has to be copied here by hand.
inline constexpr const char* kCliLongAbout =
    "Tessary-Pruv CLI — interact with a Tessary-Pruv relay\n"
    "\n"
    "Configuration (flags override env vars):\n"
    "  TESSARY_PRUV_RELAY_URL     Relay base URL        [default: http://localhost:3000]\n"
    "  TESSARY_PRUV_PRIVATE_KEY   Nostr private key (hex or nsec)  [required]\n"
    "  TESSARY_PRUV_AUTH_TAG      NIP-OA auth tag JSON  [optional]\n"
    "\n"
    "The 'pack' subcommand runs locally and does not require a relay connection.\n"
    "\n"
    "Exit codes: 0=ok  1=bad input  2=relay/network error  3=auth error  4=other  5=write conflict\n"
    "Errors are JSON on stderr: {\"error\": \"<category>\", \"message\": \"<detail>\"}";

}  // namespace tessary_pruv_cli::help_texts
