/*
 * Builds the texts of the four Vim files from two templates by putting each language's name, and
 * for syntax files its control words, in place of the placeholders, then pairs each text with its
 * path below the Vim directory. Both arrays are function-local statics built on the first call.
 * The string views in the returned VimFile entries point into the strings of the first array,
 * which live until the program ends, so callers may keep them. The order is both syntax files,
 * then both file-type files.
 */
#include "cli/vim_files.h"

#include <string>

namespace tarn::cli {
namespace {

// The files of the two languages are the same text but for the language's name (@LANGUAGE@)
// and, in the syntax file, the control words it highlights (@CONTROL_WORDS@); the highlight
// groups keep the prefix ormel in both. Every line ends with a line feed, the last one included.

constexpr std::string_view kSyntaxTemplate = R"vim(" Vim syntax file
" Language:     @LANGUAGE@

let s:cpo_save = &cpo
set cpo&vim

if !exists("main_syntax")
  if version < 600
    syntax clear
  elseif exists("b:current_syntax")
    finish
  endif
  let main_syntax = '@LANGUAGE@'
endif


syn keyword ormelCommentDoc         contained param return
syn region  ormelComment            start=+//+ end=/$/ contains=ormelCommentDoc,@Spell extend keepend
syn region  ormelComment            start=+/\*+  end=+\*/+ contains=ormelCommentDoc,@Spell fold extend keepend

syn match   ormelSpecial            contained "\v\\%(x\x\x|u%(\x{4}|\{\x{4,5}})|c\u|.)"
syn region  ormelString             start=+\z(["']\)+  skip=+\\\%(\z1\|$\)+  end=+\z1+ end=+$+  contains=ormelSpecial extend

syn match   ormelSymbol             "\v`([a-zA-Z0-9_.:/_\\-]*)"

syn match   ormelNull               "\v<0n>"
syn match   ormelBoolean            "\v<[01]+b>"
syn match   ormelInfinity           "\v<-?0w(f32|e)>"

syn match   Number                  "\v<0x[0-9a-fA-F]+>"
syn match   Float                   "\v<[0-9]+\.[0-9]*(e[+-]=[0-9]+)=>"
syn match   Float                   "\v\.[0-9]+(e[+-]=[0-9]+)="
syn match   Float                   "\v<[0-9]+e[+-]=[0-9]+>"
syn match   Number                  "\v<[0-9]+([efhij]|u8|u16|u32|u64|i8|i16|i32|i64|i128)=>"

syn match   ormelIdentifier         "\v\.[a-zA-Z][a-zA-Z0-9_]*(\.[a-zA-Z0-9_]+)*"

" temporal types
syn match   ormelDate               "\v<([12]\d{3}\.(0[1-9]|1[0-2])\.(0[1-9]|[12]\d|3[01]))>"
syn match   ormelTime               "\v<([01]\d|2[0-3])(:([0-5]\d)(:([0-5]\d(\.\d{0,3})?))?)>"
syn match   ormelTimespan           "\v<\d+D(([01]\d|2[0-3])(:([0-5]\d)(:([0-5]\d(\.\d{0,9})?))?)?)?>"
syn match   ormelTimestamp          "\v<([12]\d{3}\.(0[1-9]|1[0-2])\.(0[1-9]|[12]\d|3[01]))D>"
syn match   ormelTimestamp          "\v<([12]\d{3}\.(0[1-9]|1[0-2])\.(0[1-9]|[12]\d|3[01]))D([01]\d|2[0-3])(:([0-5]\d)(:([0-5]\d(\.\d{0,9})?))?)?>"
syn match   ormelDatetime           "\v<([12]\d{3}\.(0[1-9]|1[0-2])\.(0[1-9]|[12]\d|3[01]))T>"
syn match   ormelDatetime           "\v<([12]\d{3}\.(0[1-9]|1[0-2])\.(0[1-9]|[12]\d|3[01]))T([01]\d|2[0-3])(:([0-5]\d)(:([0-5]\d(\.\d{0,3})?))?)?>"

if main_syntax == "@LANGUAGE@"
  syn sync fromstart
  syn sync maxlines=100

  syn sync ccomment ormelComment
endif

syn keyword ormelConditional        @CONTROL_WORDS@
" use list() to output all built-in functions
syn keyword ormelKeyword            abs acos acosh aj all anti any args as asc asin asinh assert atan atanh bfill bottom cbrt ccount ceil cj clip cmax cmin col collect cols concat console corr cos cosh cot count cov0 cov1 cprod cross csum del desc describe diff differ div drain each emean enlist equal estd eval evalc evali evar exists exit exp explode extend fail fby fill filter first fj flag flatten flip floor get hash hdel hstack ij import in insert interp intersect inv join key kurtosis last like list lit lj ln load local log log10 log1p lowercase match matches max mean median min mmax mmean mmedian mmin mod mode mquantile mskew mstd0 mstd1 msum mvar0 mvar1 neg next not now null over pad par parallel pc pivot pow prev prod quantile range rank rbin rcsv rdatabase replace replay replay_q reshape reverse rexcel rjson rotate round rparquet rtxt scan schema semi set shift show shuffle sign sin sinh skew split sqrt ss ssr std0 std1 sub_q sum tables tan tanh tick timeit tock today top transpose trim trime trims type tz uc union unique unpivot uppercase upsert utc value var0 var1 vstack wbin wcsv wdatabase wexcel when within wj wjson wmean wpar wparc wparquet wsum wtxt xasc xbar xdesc xrename xreorder
syn keyword ormelDML                select update delete from by fby where aj ej ij lj uj wj upsert insert

" Define the default highlighting.
" Only when an item doesn't have highlighting yet
hi def link ormelComment                Comment
hi def link ormelCommentDoc             Keyword
hi def link ormelSpecial                Special
hi def link ormelString                 String
hi def link ormelKeyword                Keyword
hi def link ormelConditional            Keyword
hi def link ormelDML                    Keyword
hi def link ormelBoolean                Boolean
hi def link ormelSymbol                 Constant
hi def link ormelNull                   Constant
hi def link ormelInfinity               Constant
hi def link ormelDate                   Constant
hi def link ormelTime                   Constant
hi def link ormelTimespan               Constant
hi def link ormelTimestamp              Constant
hi def link ormelDatetime               Constant
hi def link ormelIdentifier             Function

let b:current_syntax = "@LANGUAGE@"
if main_syntax == '@LANGUAGE@'
  unlet main_syntax
endif
let &cpo = s:cpo_save
unlet s:cpo_save
)vim";

// The detection script gives the file type the same name as the extension: for "orm", a buffer
// named *.orm gets the file type orm.
constexpr std::string_view kFiletypeTemplate = R"vim(" Filetype detection for @LANGUAGE@ files
autocmd BufNewFile,BufRead *.@LANGUAGE@ setfiletype @LANGUAGE@
)vim";

// Replaces every occurrence in place, left to right. Example: "@LANGUAGE@ x @LANGUAGE@" with "orm"
// first matches at 0 and becomes "orm x @LANGUAGE@"; the next search starts at 3 and matches at 6,
// giving "orm x orm".
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The control words form one space-separated list, which ends up as the arguments of the single
// `syn keyword ormelConditional` line.
std::string syntax_file(std::string_view language, std::string_view control_words) {
  std::string text(kSyntaxTemplate);
  replace_all(text, "@LANGUAGE@", language);
  replace_all(text, "@CONTROL_WORDS@", control_words);
  return text;
}

// The file-type script has only the language's name to fill in.
std::string filetype_file(std::string_view language) {
  std::string text(kFiletypeTemplate);
  replace_all(text, "@LANGUAGE@", language);
  return text;
}

}  // namespace

const std::array<VimFile, 4>& vim_files() {
  // orm highlights the full set of control words, bri only do, while and if; the indexes below
  // depend on this order.
  static const std::array<std::string, 4> texts{
      syntax_file("orm", "do while if else function return raise try catch"),
      syntax_file("bri", "do while if"),
      filetype_file("orm"),
      filetype_file("bri"),
  };
  // Declared after `texts`, so it is built after it and its views always point into finished
  // strings. syntax/ and ftdetect/ are the folders Vim reads syntax and file-type detection
  // scripts from.
  static const std::array<VimFile, 4> files{{
      {"syntax/orm.vim", texts[0]},
      {"syntax/bri.vim", texts[1]},
      {"ftdetect/orm.vim", texts[2]},
      {"ftdetect/bri.vim", texts[3]},
  }};
  return files;
}

}  // namespace tarn::cli
