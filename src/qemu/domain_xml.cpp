/*
 * Reads a libvirt domain's XML with libxml2 and finds the guest's user-mode network interface.
 * UserInterfaceOf walks the interfaces under <devices>, skips those of another type or on passt,
 * and settles on the first that remains. guestAddress then works out the guest's address from that
 * interface's <ip>, or from the default network. The node pointers belong to the parsed document,
 * so what is returned is copied out of it.
 */
#include "qemu/domain_xml.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace ondavel::qemu {

namespace {

using runtime::Error;

// QEMU's user network when the interface names none.
constexpr std::uint32_t kDefaultNetwork = 0x0A000200;  // 10.0.2.0/24
constexpr std::uint32_t kFirstLease = 15;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// xmlGetProp returns an allocated copy, which is freed here once its text is taken. A missing
// attribute gives nullopt, an empty one an empty string.
std::optional<std::string> attribute(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return text;
}

// The type is checked first because the children of an element also include text nodes, such as
// the whitespace between tags.
bool named(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && reinterpret_cast<const char*>(node->name) == name;
}

xmlNode* child(xmlNode* parent, std::string_view name) {
  for (xmlNode* c = parent->children; c; c = c->next) {
    if (named(c, name)) return c;
  }
  return nullptr;
}

// QEMU takes a network given without a prefix as classful, as libvirt passes it on.
int classfulPrefix(std::uint32_t network) {
  if (network < 0x80000000u) return 8;
  if (network < 0xC0000000u) return 16;
  return 24;
}

// The guest's address on the interface's network: from its IPv4 <ip>, or QEMU's default.
runtime::Result<asio::ip::address_v4> guestAddress(xmlNode* interface, std::string_view domain) {
  for (xmlNode* c = interface->children; c; c = c->next) {
    if (!named(c, "ip")) continue;
    auto family = attribute(c, "family");
    // An <ip> without a family counts as IPv4.
    if (family && *family != "ipv4") continue;
    auto address = attribute(c, "address");
    asio::error_code ec;
    auto network = address ? asio::ip::make_address_v4(*address, ec) : asio::ip::address_v4();
    if (!address || ec) {
      return std::unexpected(Error{"domain " + std::string(domain) + ": user interface has no IPv4 address in <ip>"});
    }
    const std::uint32_t base = network.to_uint();
    int prefix = classfulPrefix(base);
    if (auto p = attribute(c, "prefix")) {
      auto [end, err] = std::from_chars(p->data(), p->data() + p->size(), prefix);
      // The whole text must be a number, so "24x" is refused. Prefix 0 would make the mask's shift
      // 32 bits wide, which is undefined; in a /28, offset 15 is already the broadcast address, so
      // 27 is the longest that leaves room for the lease.
      if (err != std::errc() || end != p->data() + p->size() || prefix < 1 || prefix > 27) {
        return std::unexpected(Error{"domain " + std::string(domain) + ": user interface prefix " + *p + " is unusable"});
      }
    }
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
    return asio::ip::address_v4((base & mask) + kFirstLease);
  }
  return asio::ip::address_v4(kDefaultNetwork + kFirstLease);
}

}  // namespace

runtime::Result<UserInterface> UserInterfaceOf(std::string_view xml, std::string_view domain) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "domain.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root || !named(root, "domain")) {
    return std::unexpected(Error{"domain " + std::string(domain) + ": its description is not a domain's XML"});
  }
  xmlNode* devices = child(root, "devices");
  int index = 0;
  for (xmlNode* c = devices ? devices->children : nullptr; c; c = c->next) {
    if (!named(c, "interface")) continue;
    // Counted before the filters below, so that interfaces of other types take a number too: a
    // user interface after one bridge is "net1", and its netdev "hostnet1".
    const int place = index++;
    if (attribute(c, "type") != "user") continue;
    if (xmlNode* backend = child(c, "backend"); backend && attribute(backend, "type") == "passt") continue;
    auto guest = guestAddress(c, domain);
    // An unusable <ip> on the chosen interface ends the search; later interfaces are not tried.
    if (!guest) return std::unexpected(guest.error());
    std::string alias = "net" + std::to_string(place);
    if (xmlNode* a = child(c, "alias")) alias = attribute(a, "name").value_or(alias);
    return UserInterface{"host" + alias, *guest};
  }
  return std::unexpected(Error{"domain " + std::string(domain) + " has no user-mode interface"});
}

}  // namespace ondavel::qemu
