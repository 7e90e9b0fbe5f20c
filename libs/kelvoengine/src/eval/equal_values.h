#pragma once
// The stored values that a comparison literal can equal. An index keyed by exact value
// (type and value) answers `column = literal` or `column IN (literal)` exactly only when it
// probes every stored value the comparison rules make equal to the literal: 3 and 3.0,
// 0.0 and -0.0, the text '5' and the integer 5, NaN and every number.

#include <optional>
#include <string_view>
#include <vector>

#include "kelvobrain/value.h"

namespace kelvoengine::eval {

using kelvobrain::codec::Value;

// How the literal is compared: `column = literal` applies the literal-against-text rule
// (a number meets a text column as its numeric text); an IN list item does not.
enum class EqualForm : bool { Comparison, InList };

// Every stored value v of a column with this affinity for which the comparison is true
// (as index keys: values equal under exact type-and-value identity appear once); nullopt
// when they cannot be listed (a NaN literal, or a numeric IN item on a column that may hold
// numeric texts), and the caller must scan.
std::optional<std::vector<Value>> equal_stored_values(const Value& literal, EqualForm form,
                                                      std::string_view affinity);

}  // namespace kelvoengine::eval
