// Spans of the logging facade: fields set at creation and recorded later reach the observer
// with every event written inside the span, from whichever thread writes it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/src/log.hpp"

namespace logging = dadur_base::log;

TEST(LogSpanTest, FieldsReachTheObserverInDeclarationOrder) {
  std::vector<logging::Record> records;
  const int token = logging::add_observer([&](const logging::Record& r) { records.push_back(r); });
  logging::set_filter("info");

  auto span = logging::Span::create(logging::Level::Info, "dadur_edge::edge", "edge.dispatch_inbound",
                                    {{"transport_id", "http"}, {"envelope_bytes", 42}},
                                    {"signing_key_id", "verify_outcome"});
  ASSERT_TRUE(span->is_enabled());
  logging::write_in(span.get(), logging::Level::Warn, "dadur_edge::edge", "first", {{"k", "v"}});
  std::thread([&] { span->record({"verify_outcome", "accepted"}); }).join();
  span->record({"signing_key_id", "key 1"});
  span->record({"undeclared", "ignored"});
  logging::write_in(span.get(), logging::Level::Info, "dadur_edge::edge", "second");
  logging::info("dadur_edge::edge", "outside");

  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].span, "edge.dispatch_inbound");
  EXPECT_EQ(records[0].span_fields, "transport_id=http envelope_bytes=42");
  EXPECT_EQ(records[0].fields, "k=v");
  EXPECT_EQ(records[1].span_fields,
            "transport_id=http envelope_bytes=42 signing_key_id=\"key 1\" verify_outcome=accepted");
  EXPECT_EQ(span->value("verify_outcome"), "accepted");
  EXPECT_FALSE(span->value("undeclared").has_value());
  EXPECT_TRUE(records[2].span.empty());

  // A span whose level is filtered out is inert.
  logging::set_filter("warn");
  auto off = logging::Span::create(logging::Level::Info, "dadur_edge::edge", "edge.dispatch_inbound",
                                   {{"transport_id", "http"}});
  EXPECT_FALSE(off->is_enabled());
  logging::write_in(off.get(), logging::Level::Warn, "dadur_edge::edge", "third");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[3].span.empty());
  logging::set_filter("info");
  logging::remove_observer(token);
}
