#include "hub/database_url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include <libpq-fe.h>

#include "base/read_file.h"

namespace ZARO::RelayHub {

namespace {

constexpr std::size_t kLongestFile = 4096; // bytes
constexpr char kUrl[] = "://";             // what follows may hold a password
constexpr char kPassword[] = "password=";  // likewise

/// The length of the scheme that `target` begins with, 0 for none.
std::size_t SchemeLength(const std::string& target) {
    for (const char* const scheme : {"postgresql://", "postgres://"}) {
        if (target.rfind(scheme, 0) == 0) {
            return strlen(scheme);
        }
    }
    return 0;
}

/// Whether a password with such a character could be taken for a host or a database name, which
/// messages show.
bool IsAmbiguous(const std::string& rest) {
    const std::size_t at = rest.find('@');
    return at != rest.npos && (rest.find('@', at + 1) != rest.npos || rest.find('/') < at);
}

/// libpq checks a port only when it connects. There may be one per host: "5432,,5433".
bool ArePorts(const std::string& text) {
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string port = text.substr(at, end - at);
        const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == port.npos;
        if (!digits || (!port.empty() && (stoi(port) < 1 || stoi(port) > 65535))) {
            return false;
        }
        at = end + 1;
    }
    return true;
}

bool IsPrivate(const FileText& file) {
    const mode_t open = file.mode & 077;
    return (file.owner == 0 || file.owner == geteuid()) &&
           (open == 0 || (file.owner == 0 && open == S_IRGRP));
}

} // namespace

bool IsPostgresUrl(const std::string& target) {
    return SchemeLength(target) != 0;
}

std::string FaultOfUrl(const std::string& url) {
    const std::string expected = "expected a URL like postgresql://user:password@host/name";
    if (!IsPostgresUrl(url)) {
        return expected;
    }
    if (IsAmbiguous(url.substr(SchemeLength(url)))) {
        return expected + ": write @ as %40 and / as %2F within a user, password or name";
    }
    // libpq's message would show parts of the URL, so nobody asks for it.
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(url.c_str(), nullptr), PQconninfoFree);
    if (options == nullptr || url.find('\0') != url.npos) {
        return expected + ": this one can't be parsed";
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (strcmp(option->keyword, "port") == 0 && option->val != nullptr &&
            !ArePorts(option->val)) {
            return expected + ": the port in this URL is not a number from 1 to 65535";
        }
    }
    return "";
}

bool ReadDatabaseUrl(const std::string& file, std::string& url, std::string& error) {
    FileText read;
    if (ReadFile(file, read, Trust::Anybodys, kLongestFile) != Reading::Done) {
        error = "can't read " + file + ": " + strerror(errno);
        return false;
    }
    if (!IsPrivate(read)) {
        error = file + " must belong to this user or root and be closed to others (mode 0600)";
        return false;
    }
    const std::string line = read.text.substr(0, read.text.find_first_of("\r\n"));
    const std::string fault = FaultOfUrl(line);
    if (!fault.empty()) {
        error = fault + "; it is in " + file;
        return false;
    }
    url = line;
    return true;
}

void HideSecrets(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* const mark : {kUrl, kPassword}) {
            char* const found = strstr(argv[i], mark);
            if (found != nullptr) {
                char* const secret = found + strlen(mark);
                explicit_bzero(secret, strlen(secret));
            }
        }
    }
}

std::string WithoutSecrets(std::string message, const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        for (const std::string mark : {kUrl, kPassword}) {
            const std::size_t found = word.find(mark);
            const std::string secret =
                found == word.npos ? std::string() : word.substr(found + mark.size());
            const std::size_t at = secret.empty() ? message.npos : message.find(mark + secret);
            if (at != message.npos) {
                message.replace(at + mark.size(), secret.size(), "...");
            }
        }
    }
    return message;
}

} // namespace ZARO::RelayHub
