#include "server/analysis/builtins.h"

#include <utility>

#include "support/text.h"

namespace tarn::server {
namespace {

// Names stand in ascending byte order; no name appears twice.
constexpr std::string_view kBuiltinFunctionList = R"table(
name:display
!:function(keys, values){}
!=:function(p1, p2){}
#:function(p1, p2){}
$:function(type_name, args){}
&:function(p1, p2){}
*:function(p1, p2){}
+:function(p1, p2){}
++:function(p1, p2){}
-:function(p1, p2){}
.:function(collection, indices){}
.broker.eod:function(date, tables, path){}
.broker.list:function(){}
.broker.publish:function(table, data){}
.broker.subscribe:function(table, symbols){}
.broker.subscribeFiltered:function(table, symbols, filter){}
.broker.unsubscribe:function(table){}
.broker.validateSeq:function(seq){}
.broker.validateSeqStrict:function(seq){}
.fn.delete:function(table, partitions, where){}
.fn.select:function(table, partitions, where, group, operations, limit){}
.fn.update:function(table, partitions, where, group, operations){}
.handle.close:function(handle){}
.handle.connect:function(address, timeout){}
.handle.exists:function(handle){}
.handle.fsync:function(handle){}
.handle.list:function(){}
.handle.onDisconnected:function(fn_name){}
.handle.open:function(path, mode, timeout){}
.handle.reply:function(handle, message){}
.handle.rotate:function(handle, path){}
.handle.subscribing:function(handle){}
.job.activate:function(id){}
.job.add:function(fn_name, start_time, end_time, interval, description){}
.job.addAfter:function(fn_name, delay, description){}
.job.addAtTime:function(fn_name, time, description){}
.job.clear:function(){}
.job.deactivate:function(id){}
.job.get:function(id){}
.job.list:function(){}
.log.debug:function(message){}
.log.error:function(message){}
.log.info:function(message){}
.log.warn:function(message){}
.os.getenv:function(name){}
.os.glob:function(pattern){}
.os.mem:function(){}
.os.pid:function(){}
.os.seed:function(seed){}
.os.setenv:function(name, value){}
.os.sleep:function(milliseconds){}
.os.syntax:function(){}
.os.system:function(command){}
.os.version:function(){}
/:function(p1, p2){}
<:function(p1, p2){}
<=:function(p1, p2){}
=:function(p1, p2){}
>:function(p1, p2){}
>=:function(p1, p2){}
?:function(p1, p2){}
@:function(p1, p2){}
^:function(p1, p2){}
_:function(p1, p2){}
abs:function(x){}
acos:function(x){}
acosh:function(x){}
aj:function(columns, df1, df2){}
all:function(collection){}
anti:function(columns, df1, df2){}
any:function(collection){}
as:function(value, type_name){}
asc:function(collection){}
asin:function(x){}
asinh:function(x){}
assert:function(condition, message){}
atan:function(x){}
atanh:function(x){}
bfill:function(collection){}
bottom:function(n, collection){}
cbrt:function(x){}
ccount:function(collection){}
ceil:function(x){}
cj:function(df1, df2){}
clip:function(collection, lower, upper){}
cmax:function(collection){}
cmin:function(collection){}
col:function(name){}
collect:function(lazy_df){}
cols:function(df){}
concat:function(separator, strings){}
console:function(width, height){}
corr:function(x, y){}
cos:function(x){}
cosh:function(x){}
cot:function(x){}
count:function(collection){}
cov0:function(x, y){}
cov1:function(x, y){}
cprod:function(collection){}
cross:function(collection1, collection2){}
csum:function(collection){}
del:function(name){}
desc:function(collection){}
describe:function(df, percentiles, include, exclude, precision){}
diff:function(collection){}
differ:function(collection){}
div:function(p1, p2){}
drain:function(handle){}
each:function(f, collection){}
emean:function(alpha, collection){}
enlist:function(value){}
equal:function(x, y){}
estd:function(alpha, collection){}
eval:function(expression){}
evalc:function(command){}
evali:function(expression){}
evar:function(alpha, collection){}
exists:function(path){}
exit:function(code){}
exp:function(x){}
explode:function(df, columns){}
extend:function(df, columns){}
fail:function(message){}
fby:function(aggregation, by){}
fill:function(collection, value){}
filter:function(f, collection){}
first:function(collection){}
fj:function(columns, df1, df2){}
flag:function(name){}
flatten:function(collection){}
flip:function(collection){}
floor:function(x){}
get:function(collection, key){}
hash:function(value){}
hdel:function(path){}
hstack:function(df1, df2){}
ij:function(columns, df1, df2){}
import:function(path){}
in:function(value, collection){}
insert:function(table, data){}
interp:function(x, xp, fp){}
intersect:function(collection1, collection2){}
inv:function(matrix){}
join:function(collection1, collection2){}
key:function(dict){}
kurtosis:function(collection){}
last:function(collection){}
like:function(strings, pattern){}
list:function(value){}
lit:function(value){}
lj:function(columns, df1, df2){}
ln:function(x){}
load:function(path){}
local:function(name){}
log:function(base, x){}
log10:function(x){}
log1p:function(x){}
lowercase:function(strings){}
match:function(strings, pattern){}
max:function(collection){}
mean:function(collection){}
median:function(collection){}
min:function(collection){}
mmax:function(window, collection){}
mmean:function(window, collection){}
mmedian:function(window, collection){}
mmin:function(window, collection){}
mod:function(p1, p2){}
mode:function(collection){}
mquantile:function(window, quantile, collection){}
mskew:function(window, collection){}
mstd0:function(window, collection){}
mstd1:function(window, collection){}
msum:function(window, collection){}
mvar0:function(window, collection){}
mvar1:function(window, collection){}
neg:function(x){}
next:function(collection){}
not:function(x){}
now:function(timezone){}
null:function(value){}
over:function(f, init_value, collection){}
pad:function(width, strings){}
par:function(path){}
parallel:function(f, collection){}
pc:function(collection){}
pivot:function(df, index, columns, values){}
pow:function(base, exponent){}
prev:function(collection){}
prod:function(collection){}
quantile:function(collection, quantile){}
range:function(start, end){}
rank:function(collection, method, descending){}
rbin:function(path){}
rcsv:function(path, schema, separator, has_header){}
rdatabase:function(path, table, partitions){}
replace:function(strings, pattern, replacement){}
replay:function(path, tables){}
replay_q:function(path, tables, start, end){}
reshape:function(matrix, shape){}
reverse:function(collection){}
rexcel:function(path, sheet){}
rjson:function(path){}
rotate:function(n, collection){}
round:function(x, digits){}
rparquet:function(path, columns, n_rows){}
rtxt:function(path){}
scan:function(f, init_value, collection){}
schema:function(df){}
semi:function(columns, df1, df2){}
set:function(name, value){}
shift:function(n, collection){}
show:function(value, rows, columns, width, precision){}
shuffle:function(collection){}
sign:function(x){}
sin:function(x){}
sinh:function(x){}
skew:function(collection){}
split:function(strings, separator){}
sqrt:function(x){}
ss:function(strings, pattern){}
ssr:function(strings, pattern, replacement){}
std0:function(collection){}
std1:function(collection){}
sub_q:function(handle, query){}
sum:function(collection){}
tables:function(namespace){}
tan:function(x){}
tanh:function(x){}
tick:function(name){}
timeit:function(f, args, times){}
tock:function(name){}
today:function(timezone){}
top:function(n, collection){}
transpose:function(matrix){}
trim:function(strings){}
trime:function(strings){}
trims:function(strings){}
type:function(value){}
tz:function(timestamps, timezone){}
uc:function(strings){}
union:function(x, y){}
unique:function(collection){}
unpivot:function(df, index, columns){}
uppercase:function(strings){}
upsert:function(table, data){}
utc:function(timestamps){}
value:function(dict){}
var0:function(collection){}
var1:function(collection){}
vstack:function(df1, df2){}
wbin:function(path, data){}
wcsv:function(path, df){}
wdatabase:function(path, partition, table, df, sort_columns, rechunk, overwrite){}
wexcel:function(path, df){}
when:function(condition, value){}
within:function(collection, lower, upper){}
wj:function(by_columns, time, start, end, aggregations, df0, df1){}
wjson:function(path, data){}
wmean:function(weights, series){}
wpar:function(path, partition, table, df, sort_columns, rechunk){}
wparc:function(path, partition, table, df, sort_columns, rechunk, overwrite, compression){}
wparquet:function(path, df, compression){}
wsum:function(weights, series){}
wtxt:function(path, lines){}
xasc:function(columns, df){}
xbar:function(bar_size, series){}
xdesc:function(columns, df){}
xrename:function(columns, df){}
xreorder:function(columns, df){}
|:function(p1, p2){}
~:function(p1, p2){}
)table";

}  // namespace

// Callers get the view without the leading break, so the first line they see is the header row;
// the view points at the literal's static storage and stays valid for the whole program.
std::string_view builtin_function_list() {
  // The raw literal opens with a line break that is not part of the table.
  return kBuiltinFunctionList.substr(1);
}

// Parses every data row of the table into name -> parameter names and returns a fresh map on each
// call, which load_builtin_signatures turns into name ids and signatures.
SignatureMap builtin_signatures() {
  // The fixed wrapper around each row's parameter list; the parse below removes it by length, 9
  // bytes in front and 3 behind, so every row must keep exactly the form name:function(params){}.
  constexpr std::string_view kOpen = "function(";
  constexpr std::string_view kClose = "){}";
  SignatureMap signatures;
  std::string_view rest = builtin_function_list();
  // True until the first line has been seen; that line is the column header name:display, not a
  // function.
  bool header = true;
  // Each pass takes one line off the front of rest; the table's final newline leaves rest empty
  // after the last row, which ends the loop.
  while (!rest.empty()) {
    const size_t line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    // A last line with no newline consumes the rest entirely, so the loop still ends after it.
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    // Drops a carriage return so the table parses the same if its lines end in CR LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // std::exchange yields the old value and clears the flag, so only the very first line is
    // skipped.
    if (std::exchange(header, false)) continue;

    // The name ends at the first colon, so a name may not contain one; operator names such as !=
    // or dotted ones such as .broker.list contain none.
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    std::string_view params = line.substr(colon + 1);
    // For aj:function(columns, df1, df2){} the part after the colon is cut from byte 9 to 3 bytes
    // before its end, leaving "columns, df1, df2".
    params = params.substr(kOpen.size(), params.size() - kOpen.size() - kClose.size());

    // One list per row, filled here and then moved into the map.
    std::vector<std::string> parameters;
    // Splits at each comma; the last piece, after the final comma or the whole list when there is
    // none, is taken before the loop stops.
    while (true) {
      const size_t comma = params.find(',');
      // Trimming drops the space after each comma, so "columns, df1, df2" gives columns, df1 and
      // df2.
      parameters.emplace_back(trim_ascii_whitespace(params.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      // Moves past the comma so the next find starts in the following parameter.
      params.remove_prefix(comma + 1);
    }
    // insert_or_assign keeps the later row if a name repeats, so the table's rule that no name
    // appears twice is what keeps every row's signature.
    signatures.insert_or_assign(std::string(name), std::move(parameters));
  }
  // Holds one entry per distinct name in the table, the header excluded.
  return signatures;
}

}  // namespace tarn::server
