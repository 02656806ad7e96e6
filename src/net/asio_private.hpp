// Names a private member of Asio's internal state. Explicit instantiation may take the address of
// any member; the friend it defines hands the address on. A member is named by a tag of its own:
//   struct Tag { using type = int Class::*; friend type MemberOf(Tag); };
//   template struct ExposeMember<Tag, &Class::member_>;  // outside any unnamed namespace
//   object.*MemberOf(Tag{})
// Only for the Asio versions of net/asio_internals.hpp.
#pragma once

namespace ondavel::net::detail {

template <class Tag, typename Tag::type Member>
struct ExposeMember {
  friend typename Tag::type MemberOf(Tag) { return Member; }
};

}  // namespace ondavel::net::detail
