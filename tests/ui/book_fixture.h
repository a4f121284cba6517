// The address book the screen tests draw: three devices in two folders (one with a long name,
// one without a name), each with a note and a few sessions; the first a favourite.
#ifndef QX_TESTS_UI_BOOK_FIXTURE_H
#define QX_TESTS_UI_BOOK_FIXTURE_H

#include <tuple>

#include "directory/partner_ops.h"
#include "ui/app.h"

namespace qx::testing {

inline void fixture_book(App& app) {
  for (auto [id, name, group] : {std::tuple{"123456789", "Büro-PC im zweiten Stock", "Arbeit"},
                                 std::tuple{"234567890", "Laptop", "Arbeit"}, std::tuple{"1298814267", "", ""}}) {
    Partner& p = upsert_partner(app.book, id);
    p.name = name;
    p.group = group;
    p.note = "Hinter dem Empfang, Zugang über die Glastür";
    p.last = unix_now() - 3600;
    p.count = 3;
    p.seconds = 5400;
  }
  app.book.entries[0].favorite = true;
}

}  // namespace qx::testing

#endif
