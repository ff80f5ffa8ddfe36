## section
files = { $count ->
    [one] one file
    [few] { $count } files
   *[other] { $count } files
}
ref = { hello } again
hello = Hi
