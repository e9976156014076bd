/*
 * Turns a command's words into options, switches and positionals, and checks the values that
 * several commands share. ParseArguments fills an Arguments and reports a fault through its error
 * string, which a command passes on to Usage; when the help flag is set, the command calls Help
 * instead. Usage and Help print and return the exit code, so a command can return their result
 * directly. The functions keep no state between calls.
 */
#include "tools/syncer/arguments.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "tools/syncer/commands.h"

namespace syncer::cli {

bool ParseArguments(const std::vector<std::string>& args, size_t first, const std::set<std::string>& options,
                    const std::set<std::string>& switches, Arguments* out, std::string* error) {
  // Kept aside rather than returned at once, so that a --help later on the line still wins over an
  // earlier fault.
  std::string first_error;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return true;
    }
    // After a fault the remaining words are scanned for help alone; nothing more is stored.
    if (!first_error.empty()) continue;
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      out->positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // The first '=' splits, so "--data=a=b" gives the name "data" and the value "a=b", and
    // "--data=" gives an empty value.
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // A switch written with a value, such as "--verbose=1", does not match here and ends as an
    // unknown option.
    if (switches.count(name) && !value) {
      out->switches.insert(name);
    } else if (options.count(name)) {
      if (!value) {
        if (i + 1 >= args.size()) {
          first_error = "--" + name + " needs a value";
          continue;
        }
        // Takes the next word whatever it looks like, even "--help"; the loop then steps past it.
        // A repeated option keeps its last value.
        value = args[++i];
      }
      out->options[name] = *value;
    } else {
      first_error = "unknown option --" + name;
    }
  }
  if (first_error.empty()) return true;
  *error = first_error;
  return false;
}

int Usage(const Io& io, const std::string& error) {
  *io.err << "syncer: " << error << "\n" << UsageText();
  return kUsage;
}

int Help(const Io& io, const CommandHelp& help) {
  *io.out << "usage: " << help.usage << "\n" << help.details;
  return kOk;
}

bool ValidUserId(const std::string& id) {
  // std::isalnum is undefined for negative values, hence the cast of each char.
  return id.size() == 11 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Checks run from the scheme inwards to host and port; `reason` is written only when the result is
// false.
bool ValidServerUrl(const std::string& url, std::string* reason) {
  size_t at = 0;
  if (url.compare(0, 7, "http://") == 0) {
    at = 7;
  } else if (url.compare(0, 8, "https://") == 0) {
    at = 8;
  } else {
    *reason = "it must begin with http:// or https://";
    return false;
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>') {
      *reason = "it holds a space, quote or control character";
      return false;
    }
  }
  const size_t end = url.find_first_of("/?#", at);
  const std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (authority.find('@') != std::string::npos) {
    *reason = "it must not carry credentials";
    return false;
  }
  std::string host = authority;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close == 1) {
      *reason = "the IPv6 address is not closed";
      return false;
    }
    // ']' is not in the allowed set, so the search stops exactly at `close` when everything
    // between the brackets is allowed.
    if (host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close) {
      *reason = "the IPv6 address holds other characters";
      return false;
    }
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        *reason = "text follows the IPv6 address";
        return false;
      }
      port = rest.substr(1);
      if (port.empty()) {
        *reason = "the port is empty";
        return false;
      }
    }
    host = host.substr(0, close + 1);
  } else {
    // Splits at the last colon; one left in the host, as in "a:b:80", is refused by the character
    // check below.
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host.resize(colon);
      if (port.empty()) {
        *reason = "the port is empty";
        return false;
      }
    }
    if (host.empty()) {
      *reason = "it names no host";
      return false;
    }
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos ||
        host.front() == '.' || host.front() == '-' || host.find("..") != std::string::npos) {
      *reason = "the host '" + host + "' is not a host name or address";
      return false;
    }
  }
  // The length and digit tests come first, so std::stoi sees at most five digits and can neither
  // throw nor overflow.
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      *reason = "the port '" + port + "' is not a number from 1 to 65535";
      return false;
    }
  }
  if (end != std::string::npos && url[end] != '/') {
    *reason = "a server URL takes no query or fragment";
    return false;
  }
  return true;
}

}  // namespace syncer::cli
