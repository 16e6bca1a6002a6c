// crypto_packet.h - protection of a connection's sequenced packets: an
// HMAC-SHA-256 of each packet keyed with the session key, and, when the
// session agreed on it, AES-128-CBC encryption.
#pragma once
#include <cstddef>

struct crypto_t;

// The bytes to send for a packet, with their length in *outlength, or null
// (after a message) when they do not fit in capacity bytes. An unauthenticated
// session gives the packet itself; otherwise the packet is built in out.
const void *Crypto_EncryptPacket(const crypto_t *crypto, const void *data, std::size_t length, void *out,
                                 std::size_t *outlength, std::size_t capacity);
// The plaintext of a received packet, or null when it is to be ignored: the
// packet itself when unauthenticated, the packet from offset 16 when only
// authenticated, out when encrypted.
const void *Crypto_DecryptPacket(const crypto_t *crypto, const void *data, std::size_t length, void *out,
                                 std::size_t *outlength, std::size_t capacity);
// Gives a session that moved into a connection its own AES contexts, keyed
// with its session key, for the packets of its life; without them (a failure,
// or a session made by hand) each packet keys a context of its thread.
void Crypto_MakeCiphers(crypto_t *crypto);
void Crypto_FreeCiphers(crypto_t *crypto);
