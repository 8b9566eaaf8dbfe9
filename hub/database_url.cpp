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

bool IsDatabaseUrl(const std::string& text) {
    const bool isUrl = text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
    if (!isUrl || text.find('\0') != std::string::npos) {
        return false;
    }
    // Its message would show parts of the URL, so nobody asks for it.
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(text.c_str(), nullptr), PQconninfoFree);
    if (options == nullptr) {
        return false;
    }
    const PQconninfoOption* option = options.get();
    while (option->keyword != nullptr && strcmp(option->keyword, "port") != 0) {
        ++option;
    }
    return option->keyword == nullptr || option->val == nullptr || ArePorts(option->val);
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
    if (!IsDatabaseUrl(line)) {
        error = "expected a URL like postgresql://user:password@host/name in " + file;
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
