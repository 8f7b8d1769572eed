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
