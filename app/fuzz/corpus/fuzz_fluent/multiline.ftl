msg =
    multi line
    text
quoted = { "literal" } and { -term }
-term = Term
