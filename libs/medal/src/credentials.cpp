/*
 * Keeps secrets and the signed-in session in a SecretStore, translating its errors into
 * MedalError. A session is stored as one text, the user id and key joined by a comma, under a
 * fixed target. Temporary copies made while writing or splitting that text are wiped after use.
 */
#include "galvony/medal/credentials.h"

#include "galvony/platform/utf8.h"

namespace galvony::medal {
namespace {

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

// An absent secret is a success holding an empty optional, apart from a storage error. Bytes that
// are not valid UTF-8 are wiped from memory and reported as unreadable; the stored entry stays.
MedalResult<std::optional<std::string>> cred_read_secret(std::string_view target, SecretStore& store) {
    auto read = store.read(target);
    if (!read) {
        return storage(read.error());
    }
    if (!read->has_value()) {
        return std::optional<std::string>();
    }
    // A reference, not a copy, so that wiping reaches the buffer that was read.
    std::string& bytes = **read;
    if (!valid_utf8(bytes)) {
        wipe_secret(bytes);
        return MedalError::unreadable("saved secret is unreadable");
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
    // The split is at the first comma, so a key may contain commas but a user id may not:
    // "42,ab,cd" gives "42" and "ab,cd".
    const auto comma = stored.find(',');
    if (comma == std::string::npos) {
        wipe_secret(stored);
        return MedalError::unreadable("saved session is unreadable");
    }
    MedalSession session{stored.substr(0, comma), stored.substr(comma + 1)};
    // Both parts have been copied out by now, so the joined text can go.
    wipe_secret(stored);
    return std::optional<MedalSession>(std::move(session));
}

MedalResult<void> cred_save_session(const MedalSession& session, SecretStore& store) {
    std::string text = session.user_id + "," + session.key;
    auto written = cred_write(k_medal_target, text, store);
    // Wiped whether or not the write succeeded; cred_write wipes just its own copy.
    wipe_secret(text);
    return written;
}

MedalResult<void> cred_delete_session(SecretStore& store) { return cred_delete_secret(k_medal_target, store); }

}  // namespace galvony::medal
