// Just enough XML for the store's answers: the text of elements by name, without a parser that
// would trust the text. Names are matched whole ("<Key>" never matches "<KeyMarker>"); nothing
// is read past the end of the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantry::station::offsite {

// The contents of every <name>...</name> (or <name attr...>...</name>) at any depth, in order;
// at most `limit` of them.
std::vector<std::string_view> xmlElements(std::string_view xml, std::string_view name, std::size_t limit = 1000000);
// The first one's contents, or empty.
std::string_view xmlFirst(std::string_view xml, std::string_view name);
// &amp; &lt; &gt; &quot; &apos; and numeric references resolved; unknown ones kept as they are.
std::string xmlUnescape(std::string_view text);

} // namespace vantry::station::offsite
