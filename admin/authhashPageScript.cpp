// The registration page's two scripts as text, with the page's values put in through jsString. The lists
// the directory serves are parsed in the browser and their selects rebuilt from option values and texts, so
// no markup of the directory's ever runs in the page. The script's admin.cgi URLs carry the page's action
// token and no password: the browser's HTTP credentials admit them.
#include "admin/authhashPageScript.h"

#include "foundation/stringUtil.h"

#include <string>

using uniString::utf8;

namespace authhashPageScript {

namespace {

// Shared by both scripts: element lookup, trimming, the request object, the return link, the row hiding and
// the Processing counter.
const char *const commonPart = R"JS(
function $(id){return document.getElementById(id);}
function trimString(s){return String(s==null?"":s).replace(/^\s+|\s+$/g,"");}
function getHTTP(){return new XMLHttpRequest();}
var back="<br><br><b><a href=\"admin.cgi?sid=0\">Click here to return to the Server Summary.</a></b>";
var timeout=null,timeoutCheck=null,counter=0;
function show(html){$("status").innerHTML=html;}
function hideRows(){var rows=document.getElementsByTagName("tr");for(var i=0;i<rows.length;i++){if(rows[i].id=="hide"){rows[i].style.display="none";}}}
function countDown(){counter=(counter+1)%5;show("<b>Processing"+(counter>1?new Array(counter).join("."):"")+"</b><br><br>This may take a while.");}
function stopCount(){if(timeout){clearInterval(timeout);timeout=null;}}
function codeOf(t){var c=parseInt(t,10);return isNaN(c)?0:c;}
function formBody(){var f=$("processing"),parts=[];for(var i=0;i<f.elements.length;i++){var e=f.elements[i];if(!e.name){continue;}if(e.name=="private"&&e.value!="1"){continue;}parts.push(e.name+"="+encodeURIComponent(e.value));}return parts.join("&");}
)JS";

// The requests started by loadLists finish in no fixed order. getCountry, getStates, getLanguages
// and setGenreOption add one to checking as they complete, and detailsChange returns early until
// the count reaches 3, so fields are not marked wrong while their lists are still loading.
// getCountry and getStates both call changeStatesView because either may arrive last; it shows the
// states list only for country "US". getPrimaryGenre must put its select in the page before it
// looks up the genre, since setGenreOption selects inside it. With browser language "de-AT" and an
// empty countryiso field, getCountry tries to select "AT".
const char *const detailsPart = R"JS(
var checking=0,secGenre="",lastPrimary="",reqs=[null,null,null,null,null],postReq=null;
function capitalise(s){return String(s).toLowerCase().replace(/(^|\s)(\S)/g,function(m,a,b){return a+b.toUpperCase();});}
function browserSupportsCors(){try{return ("withCredentials" in new XMLHttpRequest())||typeof XDomainRequest!="undefined";}catch(e){return false;}}
function bad(v){return v=="Select"||v=="Loading...";}
function processURL(){return "admin.cgi?sid="+sid+"&mode=processing&tempid="+tempId+"&tk="+tk;}
function rebuildSelect(html,id,hidden){var doc=new DOMParser().parseFromString(html,"text/html");var src=doc.getElementById(id);if(!src||!src.options){return null;}var sel=document.createElement("select");sel.id=id;sel.style.width="100%";if(hidden){sel.style.display="none";}for(var i=0;i<src.options.length;i++){var o=document.createElement("option");o.value=src.options[i].value;o.text=src.options[i].text;sel.appendChild(o);}return sel;}
function putList(divId,sel){var d=$(divId);if(!d){return;}while(d.firstChild){d.removeChild(d.firstChild);}if(sel){d.appendChild(sel);}}
function failedSelect(){var s=document.createElement("select");s.style.width="100%";var o=document.createElement("option");o.value="Loading Failed";o.text="Loading Failed";s.appendChild(o);return s;}
function loadingFailed(){putList("primarygenre",failedSelect());putList("ctry",failedSelect());putList("lang",failedSelect());}
function runUrlGetError(){if(browserSupportsCors()){show("<br><br><b>Problem was experienced retrieving the details for the dropdown options.<br><br>Check that you can access "+ypLink+" or change the YP server shown to one which is valid before trying again via the 'ypaddr' option."+back);}else{show("<br><br><b>Unable to download the details for the dropdown options. You need to use a browser with 'Cross Origin Resource Sharing' (CORS) support."+back);}loadingFailed();}
function runUrlGet(path,callback,slot,ignore){var url=(path==location.href)?path:ypBase+path;try{var r=getHTTP();reqs[slot]=r;r.open("GET",url,true);r.onreadystatechange=function(){if(r.readyState==4){callback(r);}};r.send(null);}catch(e){if(ignore){return;}if(browserSupportsCors()){show("<br><br><b>Problem was experienced retrieving the details for the dropdown options.<br><br>You will need to change your browser's security settings to allow remote content to be downloadable in this domain. Please fix and <a href=\"javascript:location.reload(true)\">refresh this page</a>."+back);}else{show("<br><br><b>Unable to download the details for the dropdown options. You need to use a browser with 'Cross Origin Resource Sharing' (CORS) support."+back);}loadingFailed();}}
function showHelp(){alert("This option prevents the primary server of a station group or\nthe only server appearing in the tune-in playlists provided by\nthe Quorvane Radio Directory.\n\nThis does not prevent clients listening to the stream with the\nQuorvane site player or via direct client connections made\nto the VELD's stream(s).\n\nDefault is always public.");}
function isUrl(s){if(!s){return true;}return /^(https?:\/\/|www.)[A-Za-z0-9\-@:%_+.~#?&\/=]+$/.test(s);}
var reservedNames=["127.0.0.1","admin","auto dj","auto jedi","auto pj","auto-dj","autodj","autopj","demo","dj","internet radio","live","local server","localhost","localserver","music","my radio","my server","my station name","my test server","n/a","pj","playlist","radio","radio station","test","test server","unnamed server","virtual dj","virtualdj","web rdio","web radio","song","teste","default stream","stream name","radio stream","whmsonic autodj","autopilot","this is my server name","unspecified name"];
function isValidName(s){s=trimString(s).toLowerCase();if(!s){return false;}if(!/[A-Za-z0-9\u0080-\u009f\u00c0-\u00ff]/.test(s)){return false;}if(s.indexOf("http://")>=0){return false;}return reservedNames.indexOf(s)<0;}
function mark(e,wrong){if(e){e.style.border=wrong?"1px solid red":"";}}
function detailsChange(){if(checking<3){return;}var n=$("stationname"),w=$("website"),p=$("prigenre"),c=$("country"),l=$("language");var okName=isValidName(n?n.value:""),okWeb=isUrl(w?w.value:""),okGenre=!!p&&!bad(p.value),okCountry=!!c&&!bad(c.value),okLang=!l||!bad(l.value);mark(n,!okName);mark(w,!okWeb);mark(p,!okGenre);mark(c,!okCountry);mark(l,!okLang);var b=$("confirm");if(b){b.disabled=!(okName&&okGenre&&okCountry&&okLang&&okWeb);}}
function changeCheckBoxValue(){var p=$("private");p.value=p.checked?"1":"0";}
function changeStatesView(){var c=$("country"),s=$("states");if(s){s.style.display=(c&&c.value=="US")?"":"none";}detailsChange();}
function setSelectOption(sel,value){if(!sel){return false;}for(var i=0;i<sel.options.length;i++){if(sel.options[i].value==value){sel.selectedIndex=i;return true;}}return false;}
function getPrimaryGenre(r){if(r.status!=200){runUrlGetError();return;}var sel=rebuildSelect(r.responseText,"prigenre",false);if(!sel){runUrlGetError();return;}putList("primarygenre",sel);sel.onchange=getSecondaryGenre;var g=$("genre").value;getGenreOption(capitalise(g?g:streamGenre));}
function getSecondaryGenre(){var p=$("prigenre");if(!p){return;}if(p.value!=lastPrimary&&p.value!="Select"){runUrlGet("authutil_secondarygenre?primarygenre="+encodeURIComponent(p.value),getSecondaryGenreHandler,4,true);}else if(p.value=="Select"){putList("subgenre",null);}lastPrimary=p.value;detailsChange();}
function getSecondaryGenreHandler(r){if(r.status!=200){return;}var sel=rebuildSelect(r.responseText,"subgenres",false);putList("subgenre",sel);if(sel){sel.onchange=detailsChange;setSelectOption(sel,secGenre);}}
function getCountry(r){if(r.status!=200){runUrlGetError();return;}var sel=rebuildSelect(r.responseText,"country",false);if(!sel){runUrlGetError();return;}putList("ctry",sel);setSelectOption(sel,"00");var lang=String(navigator.language||"");if(lang!="en"){var iso=$("countryiso").value;if(!iso&&lang.indexOf("-")>0){iso=lang.substring(lang.indexOf("-")+1).toUpperCase();}if(iso){setSelectOption(sel,iso);}}sel.onchange=changeStatesView;checking++;changeStatesView();}
function getStates(r){if(r.status!=200){runUrlGetError();return;}var sel=rebuildSelect(r.responseText,"states",true);putList("us_states",sel);if(sel&&$("stateiso").value){setSelectOption(sel,$("stateiso").value);}if(sel){sel.onchange=detailsChange;}checking++;changeStatesView();}
function getLanguages(r){if(r.status!=200){runUrlGetError();return;}var sel=rebuildSelect(r.responseText,"language",false);putList("lang",sel);if(sel){sel.onchange=detailsChange;if(!setSelectOption(sel,$("langid").value)){setSelectOption(sel,"EN");}}if(r.responseText){checking++;}detailsChange();}
function setGenreOption(genre){try{var r=getHTTP();r.open("GET",ypBase+"authutil_parentgenre?genre="+genre,true);r.onreadystatechange=function(){if(r.readyState!=4){return;}var parent=(r.status==200)?trimString(r.responseText):"";if(!parent){parent=decodeURIComponent(genre);}if(!setSelectOption($("prigenre"),parent)){$("subgenre").innerHTML="<div align=\"center\"><b>Select a genre for the stream</b></div>";}else{secGenre=decodeURIComponent(genre);getSecondaryGenre();}checking++;detailsChange();};r.send(null);}catch(e){checking++;}}
function getGenreOption(genre){var parts=genre.split(",");if(parts.length<2){parts=genre.split(" ");}try{var r=getHTTP();r.open("GET",ypBase+"genrelookup?raw=1&genre="+encodeURIComponent(genre),true);r.onreadystatechange=function(){if(r.readyState!=4){return;}var t=(r.status==200)?trimString(r.responseText):"";if(!t){setGenreOption(encodeURIComponent(parts.length>2?trimString(parts[0]):genre));}else{setGenreOption(encodeURIComponent(trimString(t.split("\n")[0])));}};r.send(null);}catch(e){return parts.length>2?parts[0]:genre;}return genre;}
function loadLists(){runUrlGet("authutil_primarygenre",getPrimaryGenre,0,false);runUrlGet("authutil_country",getCountry,1,false);runUrlGet("authutil_states",getStates,2,false);runUrlGet("authutil_languages",getLanguages,3,false);}
function hookDetails(){var n=$("stationname"),w=$("website");if(n){n.onkeyup=detailsChange;n.onchange=detailsChange;}if(w){w.onkeyup=detailsChange;w.onchange=detailsChange;}}
function updateChecking(){hookDetails();}
function validateForm(){var n=$("stationname");if(n&&!trimString(n.value)){n.focus();return false;}var p=$("prigenre"),c=$("country"),l=$("language"),s=$("subgenres");if(p&&bad(p.value)){p.focus();return false;}if(c&&bad(c.value)){c.focus();return false;}if(l&&bad(l.value)){l.focus();return false;}if(p){$("genre").value=(s&&s.value&&!bad(s.value)&&s.value!="Select")?s.value:p.value;}if(c){var st=$("states");$("countryiso").value=c.value;$("stateiso").value=(c.value=="US"&&st&&st.value!="Select")?st.value:"";}if(l){$("langid").value=l.value;}var pv=$("private");if(pv){pv.value=pv.checked?"1":"0";}hideRows();show("</td><td><b>Processing</b><br><br>This may take a while.</td>");var body=formBody();if(!body){show("Critical error in processing request.<br>Unable to parse details for "+(kind==0?"create":"update")+"."+back);return false;}if(kind==1){tempId=secondId;}postReq=getHTTP();postReq.open("POST","admin.cgi?sid="+sid+"&mode="+(kind==0?"createauthhash":"updateauthhash")+"&tempid="+tempId+"&tk="+tk,true);postReq.setRequestHeader("Content-Type","application/x-www-form-urlencoded; charset=UTF-8");postReq.send(body);timeout=setInterval(countDown,250);timeoutCheck=setTimeout(checkerDown,500);return false;}
function checkerDown(){if(timeoutCheck){clearTimeout(timeoutCheck);timeoutCheck=null;}var r=getHTTP();r.open("GET",processURL(),true);r.onreadystatechange=function(){if(r.readyState!=4){return;}var t=r.responseText||"";var code=t?codeOf(t):666;if(r.status==0){stopCount();show("<br>Error Code: "+(kind==2?r.status:code)+".<br>Check the VELD is running and there is a working network connection."+back);return;}if(code==666){timeoutCheck=setTimeout(checkerDown,kind==2?500:250);return;}stopCount();if(code==200){if(kind==0){show("Authhash was created and saved to the configuration file. You may need to wait up to 10 minutes for the authhash to be seen on all YP servers."+back);}else if(kind==1){show("Authhash was updated.<br><br>Streams using the authhash may have had their source kicked<br>if the updated authhash details cannot be immediately applied.<br><br><b><a href=\"admin.cgi?sid=0&refresh=1\">Click here to return to the Server Summary.</a></b>");}else{show("Authhash was removed."+back);}}else if(code==668&&kind==1){tempId=secondId;$("details").outerHTML="<table id=\"details\" style=\"width:100%;\" align=\"left\" border=\"0\">"+t.substring(5)+"</table>";loadLists();updateChecking();}else{show("<br>Error Code: "+code+".<br>"+t.substring(5)+back);}};r.send(null);}
window.onload=function(){if(kind==0){loadLists();hookDetails();}else{timeout=setInterval(countDown,250);timeoutCheck=setTimeout(checkerDown,250);}};
)JS";

// authhashChange colours the border by the trimmed text but enables the button by the text as
// typed: it must be empty or 20 letters and digits, and differ from original. Empty is allowed, so
// an authhash can be cleared. validateForm sends one GET and takes the outcome from its answer,
// without polling. An empty body therefore counts as 200 here, whereas checkerDown in detailsPart
// reads it as 666 and asks again. Status 0, no connection, is tested first so that its empty body
// is not taken for success.
const char *const manualPart = R"JS(
function isValidAuthhash(s){return /^[A-Za-z0-9]*$/.test(s);}
function authhashChange(){var a=$("authhash"),t=trimString(a.value);a.style.border=(t==""||(t.length==20&&isValidAuthhash(t)))?"":"1px solid red";var v=a.value;$("submit").disabled=!((v==""||v.length==20)&&v!=original&&isValidAuthhash(v));}
function validateForm(){hideRows();show("</td><td><b>Processing</b><br><br>This may take a while.</td>");var body=formBody();if(!body){show("Critical error in processing request.<br>Unable to parse details for update."+back);return false;}var r=getHTTP();r.open("GET","admin.cgi?sid="+sid+"&mode=manualauthhash&tempid="+tempId+"&tk="+tk+"&"+body,true);r.onreadystatechange=function(){if(r.readyState!=4){return;}stopCount();var t=r.responseText||"";var code=r.status==0?0:(t?codeOf(t):200);if(code==200){show("Authhash was changed and saved to the configuration file.<br>The stream will update as applicable to the changes made."+back);}else if(code==0){show("<br>Error Code: "+code+".<br>Check the VELD is running and there is a working network connection."+back);}else{show("<br>Error Code: "+code+".<br>"+t.substring(5)+back);}};r.send(null);timeout=setInterval(countDown,250);return false;}
window.onload=function(){var e=$("existing"),a=$("authhash");if(e){e.onkeyup=changeExisting;e.onchange=changeExisting;}a.onkeyup=authhashChange;a.onchange=authhashChange;authhashChange();};
)JS";

// The entry "select" is the placeholder and leaves the authhash field as it is. The explicit call
// to authhashChange is needed because a value assigned by script fires no change event, so the
// border and the button would keep their earlier state.
const char *const existingPart = R"JS(
function changeExisting(){var e=$("existing");if(e.value!="select"){$("authhash").value=e.value;}authhashChange();}
)JS";

} // namespace

// One pass over the UTF-8 bytes. Apart from the two line separators, the characters escaped are
// ASCII, and an ASCII byte never occurs inside a multibyte sequence, so other text can be copied
// byte by byte without being split. The result has no quotes around it; the caller writes those.
// This escapes for script only: a value the script later shows as markup must already be fit for
// HTML.
utf8 jsString(const utf8 &text) {
    const std::string in = text.toStdString();
    std::string out;
    // The 8 spare bytes only save a reallocation when a few characters are escaped; the string
    // still grows for more.
    out.reserve(in.size() + 8);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        switch (c) {
        // Output is never scanned again, so the backslashes added for other characters are not
        // doubled. An input of backslash and quote becomes four characters: two backslashes, then
        // backslash and quote.
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        // A raw CR or LF inside a quoted script string is a syntax error, and one such value would
        // stop the whole script element from running, not just the statement it is in.
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        // Only the "<" and the backslash are written here; the "/" follows on the next turn
        // through the default case. "</b>" becomes "<\/b>", which the script engine reads back as
        // "</b>". A "<" before anything else, or as the last byte, stays as it is, and the length
        // test keeps the look-ahead inside the string.
        case '<':
            out += (i + 1 < in.size() && in[i + 1] == '/') ? "<\\" : "<";
            break;
        default:
            // U+2028 and U+2029 end a line inside a script string in older engines.
            if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
                (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
                // The three bytes E2 80 A8 are replaced by the six ASCII characters of the escape,
                // which the engine turns back into U+2028. Other sequences that begin with E2,
                // such as the euro sign E2 82 AC, fail the test above and are copied unchanged, as
                // is an E2 with fewer than two bytes after it.
                out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                // Together with the loop's own increment this steps over all three bytes;
                // otherwise the last two would be copied after the escape as broken UTF-8.
                i += 2;
            } else {
                out += c;
            }
        }
    }
    return utf8(out);
}

// The kind decides what window.onload starts. Kind 0 loads the lists at once, posts the form and
// then polls with firstId. Kind 1 polls with firstId first; code 668 brings the filled rows, after
// which tempId becomes secondId, the lists are loaded, and the later POST and its polling use
// secondId. Kind 2 only polls with firstId. A kind 1 script with an empty secondId would therefore
// fail after its first answer.
utf8 detailsScript(const detailsValues &v) {
    std::string script = "<script type=\"text/javascript\">\nvar kind=";
    // Written without quotes, as a number, because the script compares it with 0, 1 and 2 to
    // choose its requests and messages.
    script += stringUtil::tos(v.kind);
    // sid is quoted because the script only joins it into URLs, and digits need no escape.
    // streamGenre is used when the form's genre field is empty: "hard ROCK" is capitalised to
    // "Hard Rock", looked up in the directory, and its parent selected as primary genre, while
    // secGenre keeps the name until the subgenre list arrives. If the lookup returns nothing,
    // three or more parts fall back to the first, so "pop,rock,jazz" gives "Pop". ypLink goes into
    // innerHTML, so its tags must survive jsString, which they do once the engine has read the
    // string.
    script += ",sid=\"" + stringUtil::tos(v.sid) + "\",tk=\"" + jsString(v.actionToken).toStdString() +
              "\",tempId=\"" + jsString(v.firstId).toStdString() + "\",secondId=\"" +
              jsString(v.secondId).toStdString() + "\",streamGenre=\"" +
              jsString(v.streamGenre).toStdString() + "\",ypBase=\"" +
              jsString(v.directoryBase).toStdString() + "\",ypLink=\"" +
              jsString(v.directoryLink).toStdString() + "\";";
    // The parts share one global scope with the variables written above. Their functions look up
    // sid, tk, tempId and the rest by name when they run, so a name changed here but not in the
    // script text compiles and fails only in the browser.
    script += commonPart;
    // In checkerDown, status 0 must be tested before code 666: an empty body also reads as 666,
    // and an unreachable server would otherwise be polled for ever. 666 asks again after 250 ms,
    // or 500 ms for kind 2. Any other code stops the Processing counter, and the message is what
    // follows the first five characters.
    script += detailsPart;
    // The HTML parser ends the element at the first "</script", even within a script string.
    // jsString breaks that up in the values; the constant parts must not contain it either.
    script += "</script>";
    return utf8(script);
}

// No kind is written, since manualPart does not read one. original is the authhash the button test
// compares against, so passing something other than the current value would enable a submit that
// changes nothing or block a real change.
utf8 manualScript(unsigned long sid, const utf8 &actionToken, const utf8 &firstId, const utf8 &original,
                  bool withExisting) {
    // Escaping does not disturb the comparison with original, because the engine undoes it when it
    // reads the string.
    std::string script = "<script type=\"text/javascript\">\nvar original=\"" +
                         jsString(original).toStdString() + "\",sid=\"" + stringUtil::tos(sid) + "\",tk=\"" +
                         jsString(actionToken).toStdString() + "\",tempId=\"" +
                         jsString(firstId).toStdString() + "\";";
    script += commonPart;
    // This must agree with the page. window.onload in manualPart names changeExisting when it
    // finds an element "existing"; without existingPart that is a reference error, and the
    // authhash field's handlers would never be attached.
    if (withExisting)
        script += existingPart;
    // Its window.onload ends by calling authhashChange, so the button has its right state before
    // anything is typed: disabled while the field still holds original.
    script += manualPart;
    script += "</script>";
    return utf8(script);
}

} // namespace authhashPageScript
