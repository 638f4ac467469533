#include "galvony/medal/credentials.h"

namespace galvony::medal {
namespace {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (extra > text.size() - i - 1) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t k_smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < k_smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

MedalError storage(const ErrorReport& error) { return MedalError::storage(error.text()); }

}  // namespace

MedalResult<void> cred_write(std::string_view target, std::string_view secret, SecretStore& store) {
    // Our own copy of the secret, wiped whatever happens.
    std::string copy(secret);
    auto written = store.write(target, copy);
    wipe_secret(copy);
    if (!written) {
        return storage(written.error());
    }
    return {};
}

MedalResult<void> cred_write_secret(std::string_view target, std::string_view secret, SecretStore& store) {
    return cred_write(target, secret, store);
}

MedalResult<std::optional<std::string>> cred_read_secret(std::string_view target, SecretStore& store) {
    auto read = store.read(target);
    if (!read) {
        return storage(read.error());
    }
    if (!read->has_value()) {
        return std::optional<std::string>();
    }
    std::string& bytes = **read;
    if (!valid_utf8(bytes)) {
        wipe_secret(bytes);
        return MedalError::storage("saved secret is unreadable");
    }
    return std::optional<std::string>(std::move(bytes));
}

MedalResult<void> cred_delete_secret(std::string_view target, SecretStore& store) {
    auto removed = store.remove(target);
    if (!removed) {
        return storage(removed.error());
    }
    return {};
}

MedalResult<std::optional<MedalSession>> cred_load_session(SecretStore& store) {
    auto text = cred_read_secret(k_medal_target, store);
    if (!text) {
        return std::move(text.error());
    }
    if (!text->has_value()) {
        return std::optional<MedalSession>();
    }
    std::string& stored = **text;
    const auto comma = stored.find(',');
    if (comma == std::string::npos) {
        wipe_secret(stored);
        return MedalError::storage("saved session is unreadable");
    }
    MedalSession session{stored.substr(0, comma), stored.substr(comma + 1)};
    wipe_secret(stored);
    return std::optional<MedalSession>(std::move(session));
}

MedalResult<void> cred_save_session(const MedalSession& session, SecretStore& store) {
    std::string text = session.user_id + "," + session.key;
    auto written = cred_write(k_medal_target, text, store);
    wipe_secret(text);
    return written;
}

MedalResult<void> cred_delete_session(SecretStore& store) { return cred_delete_secret(k_medal_target, store); }

}  // namespace galvony::medal
