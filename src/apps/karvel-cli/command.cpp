/*
 * Converts option texts into typed values while CLI11 parses, storing each one straight into a
 * field of a command's argument struct. Each Options method declares the option on the CLI::App
 * and hands it to bind, which attaches a validator. The validator converts the text with convert
 * and returns the message on failure, so CLI11 reports it like its own checks. On success it
 * stores the value through Field. The explicit instantiations list every field type that option
 * and positional accept, since the templates are defined only here.
 */
#include "apps/karvel-cli/command.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>
#include <type_traits>

namespace karvel::cli {
namespace {

// A decimal number of at most max, digits only: no sign, blank, base prefix or exponent.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // No 64-bit unsigned value has more than 20 digits. After the digit loop, from_chars is left
  // with overflow and the max bound to catch; for example "70000" with max 65535 fails on value >
  // max.
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The value of an option's text for a field of type T, or the usage error's text.
template <class T>
[[nodiscard]] Result<T> convert(const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<T, base::Uuid>) {
    if (auto id = base::Uuid::parse(text)) return *id;
    return std::unexpected("invalid value '" + text + "': expected a UUID");
  } else {
    static_assert(std::is_unsigned_v<T>);
    // max is the target type's upper limit, for example 65535 for std::uint16_t. It also appears
    // in the error text.
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    if (auto number = parse_decimal(text, max)) return static_cast<T>(*number);
    return std::unexpected("invalid value '" + text + "': expected a decimal number from 0 to " +
                           std::to_string(max));
  }
}

// Field gives the value type convert must produce and how it is stored: plain fields are assigned,
// an optional is engaged, and a vector of strings has each value appended in order.
template <class T>
struct Field {
  using Value = T;
  static void store(T& field, T value) { field = std::move(value); }
};
template <class T>
struct Field<std::optional<T>> {
  using Value = T;
  static void store(std::optional<T>& field, T value) { field = std::move(value); }
};
template <>
struct Field<std::vector<std::string>> {
  using Value = std::string;
  static void store(std::vector<std::string>& field, std::string value) {
    field.push_back(std::move(value));
  }
};

// Converts each value of option into field as CLI11 checks it, so the text is read once and
// a bad one fails where CLI11's own checks fail.
template <class F>
CLI::Option* bind(CLI::Option* option, F& field) {
  // field is captured by reference, so it must outlive the parse. bind_command keeps the arguments
  // inside the heap-allocated Bound that it returns. A non-empty returned string is CLI11's signal
  // that validation failed.
  return option->check(CLI::Validator(
      [&field](std::string& text) -> std::string {
        auto value = convert<typename Field<F>::Value>(text);
        if (!value) return std::move(value).error();
        Field<F>::store(field, std::move(*value));
        return "";
      },
      ""));
}

// The default shown in the help: the field's initial value, when it has a text.
template <class F>
std::string default_text(const F& field) {
  // Strings and unsigned numbers give their initial value as text. Optionals and Uuids give an
  // empty text, so no default appears for them.
  if constexpr (std::is_same_v<F, std::string>) {
    return field;
  } else if constexpr (std::is_unsigned_v<F>) {
    return std::to_string(field);
  } else {
    return {};
  }
}

}  // namespace

template <class F>
CLI::Option* Options::option(const char* name, const char* value_name, F& field, const char* help) {
  // expected(1) together with MultiOptionPolicy::Throw makes giving the option twice an error,
  // rather than keeping one of the values.
  CLI::Option* option = m_app.add_option(name)
                            ->description(help)
                            ->type_name(value_name)
                            ->expected(1)
                            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // A field that starts as an empty string sets no default_str, so its help shows no default.
  if (std::string text = default_text(field); !text.empty()) option->default_str(text);
  return bind(option, field);
}

template CLI::Option* Options::option(const char*, const char*, std::string&, const char*);
template CLI::Option* Options::option(const char*, const char*, std::uint16_t&, const char*);
template CLI::Option* Options::option(const char*, const char*, std::uint32_t&, const char*);
template CLI::Option* Options::option(const char*, const char*, std::uint64_t&, const char*);
template CLI::Option* Options::option(const char*, const char*, std::optional<std::string>&,
                                      const char*);
template CLI::Option* Options::option(const char*, const char*, std::optional<base::Uuid>&,
                                      const char*);

template <class F>
CLI::Option* Options::positional(const char* id, const char* value_name, F& field,
                                 const char* help) {
  // Required and given no default text, since an omitted positional is already a usage error.
  return bind(
      m_app.add_option(id)->description(help)->type_name(value_name)->expected(1)->required(),
      field);
}

template CLI::Option* Options::positional(const char*, const char*, std::string&, const char*);
template CLI::Option* Options::positional(const char*, const char*, base::Uuid&, const char*);

CLI::Option* Options::repeated(const char* name, const char* value_name,
                               std::vector<std::string>& field, const char* help) {
  // Takes one value per occurrence. TakeAll runs the validator for each one, so the values are
  // appended in command-line order.
  return bind(m_app.add_option(name)
                  ->description(help)
                  ->type_name(value_name)
                  ->expected(1)
                  ->allow_extra_args(false)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
              field);
}

CLI::Option* Options::flag(const char* name, bool& field, const char* help) {
  // disable_flag_override rejects a value such as --flag=false. The callback only ever sets true,
  // so an absent flag leaves the field's initial value.
  return m_app.add_flag_callback(name, [&field] { field = true; })
      ->description(help)
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

}  // namespace karvel::cli
