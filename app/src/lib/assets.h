// The embedded web interface: the asset table built into the program, and the rules by which
// the window's scheme handler and varnok_app_serve answer a request path from it.
//
//   AssetServer server(embedded_assets());
//   AssetResponse r = server.serve("/wallet");   // the entry page, status 200
//   send(r.content_type, r.body, server.content_security_policy());
//
// Nothing outside the table is ever served: a path that is not in it gets the entry page.
// Each file is decompressed on its first request and kept for the life of the server.
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnok::app {

// One file of the table: its URL path ("/index.html") and its bytes as one Brotli stream.
struct AssetEntry {
    std::string_view path;
    const unsigned char* data;
    std::size_t stored_size;
    std::size_t plain_size;
};

// The "'sha256-...'" texts of one page's inline scripts, in document order.
struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// A file embedded as is (the configuration, the window icon's pixels).
struct EmbeddedBlob {
    std::string_view name;
    const unsigned char* data;
    std::size_t size;
};

struct AssetBundle {
    std::span<const AssetEntry> files;                // sorted by path (byte order)
    std::span<const std::string_view> script_hashes;  // one per .js file, in path order
    std::span<const PageScriptHashes> inline_script_hashes;
};

// Generated at build time from the built page folder.
const AssetBundle& embedded_assets();
std::optional<std::string_view> embedded_blob(std::string_view name);

inline constexpr std::string_view ENTRY_PAGE = "/index.html";

// Content type from the leading bytes when they name a known kind, else from the extension;
// "application/octet-stream" when neither does.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

// The policy every response of the interface carries: scripts only from the origin itself
// and the entry page's inline boot script (by hash), no plugins, no base URL, no framing.
std::string content_security_policy(std::span<const std::string_view> boot_script_hashes);

struct AssetResponse {
    std::string_view path;  // the table path that answered
    std::string_view body;
    std::string_view content_type;
};

class AssetServer {
public:
    explicit AssetServer(const AssetBundle& bundle);
    ~AssetServer();
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    // The plain bytes of exactly this path, or nothing when it is not in the table. A stored
    // stream that does not decode is a broken build: fatal.
    std::optional<std::string_view> lookup(std::string_view path) const;

    // Decompresses every file now (the first request of each then costs no decoding).
    void warm() const;

    // The request path (a query or fragment is dropped) answered by the rules: "/" is the
    // entry page; a path not in the table is tried with ".html" and "/index.html" appended,
    // else answered with the entry page. Always status 200.
    AssetResponse serve(std::string_view request_path) const;

    const std::string& content_security_policy() const { return csp_; }
    const AssetBundle& bundle() const { return bundle_; }

private:
    struct Cache;
    const AssetBundle& bundle_;
    std::unique_ptr<Cache> cache_;
    std::string csp_;
};

}  // namespace varnok::app
