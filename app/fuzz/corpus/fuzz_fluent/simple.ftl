hello = Hello
with-var = Copy { $name } to { $path }
