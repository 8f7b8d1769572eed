// Russian texts for traffic amounts, dates and the plan's summary lines, as the view shows them.
// Dates are shown in the computer's local time zone (TZ is honoured).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "model/model.h"

namespace borvanek::rufmt {

// A byte count with a binary unit: "0 кБ", "512 байт", "1 023 байт", "1,5 МБ", "5,68 ГБ".
// Thousands are grouped with U+00A0. A negative count (only a malformed plan header gives one)
// is written as U+2212 MINUS SIGN followed by the text of its magnitude: "−100 байт", "−2 кБ".
std::string Bytes(std::int64_t n);

// A speed: Bytes of the count per second followed by "/с" ("1,2 МБ/с", "0 кБ/с").
std::string Speed(std::int64_t bytesPerSecond);

// Time since a moment, as a clock shows it: "0:07", "12:05", "1:02:03" (negative: "0:00").
std::string Elapsed(std::int64_t seconds);

// An answer time: "48 мс", "1 250 мс" (U+00A0 between thousands).
std::string Milliseconds(std::int64_t ms);

// "5 марта 2025 г." (U+202F before "г.").
std::string LongDate(const base::Time& t);
// "5 мар. 2025 г., 9:07" (U+202F before "г.").
std::string ShortDateTime(const base::Time& t);

// "1,5 МБ из 10 ГБ", or "1,5 МБ · безлимит" without a total; empty without a used count.
std::string Traffic(const std::optional<model::SubscriptionInfo>& info);

// "Действует до …" or, once the end lies strictly before now, "Срок истёк …"; empty without an
// end date.
std::string Expiry(const std::optional<model::SubscriptionInfo>& info, const base::Time& now);
std::string Expiry(const std::optional<model::SubscriptionInfo>& info);

}  // namespace borvanek::rufmt
