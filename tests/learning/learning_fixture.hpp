/*
 * Builds content documents in memory, writes them to a temporary folder and opens the real
 * loaders, store and service on those files. The two documents are tied by ids: the guide names
 * foundations, technical and f_risk from the catalogue, so a rename in one has to be made in the
 * other. Files must be written before a loader is created, an order that the AcademyFixture
 * constructor keeps. The sample functions return a new value on each call, so a change made by one
 * test does not reach the next.
 */
#pragma once

// Small academy content written by each test: a catalogue of two courses and a field guide that
// refers to it, both valid as they stand; tests mutate a copy to show one fault at a time.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/service.hpp"
#include "corvane_backtester/learning/store.hpp"
#include "corvane_backtester/learning/toolkit.hpp"
#include "process.hpp"

namespace corvane::testing {

using learning::ojson;

// The value at a JSON pointer of a content document, to break it on purpose.
inline ojson& at(ojson& doc, const std::string& pointer) { return doc[ojson::json_pointer(pointer)]; }

// A content document broken one way, and the message that must stop its loading.
struct ContentFault {
    // The pointer does not own its text, so it should be given a string literal or something else
    // that outlives the fault.
    const char* name;
    // The document comes by reference and is edited in place, so a test passes its own copy of a
    // sample.
    std::function<void(ojson&)> mutate;
    std::string message;
};

inline ojson option_list(std::initializer_list<const char*> ids) {
    // Starting from an explicit array makes an empty id list give [] and not null. The id "a"
    // yields the label "Opción a".
    ojson options = ojson::array();
    for (const char* id : ids) options.push_back({{"id", id}, {"label", std::string("Opción ") + id}});
    return options;
}

inline ojson sample_catalog() {
    // One activity for each answer type, plus an optional one. In the nested braces {"m1", "m3"}
    // becomes an array, because the JSON library builds an object only when every element is
    // itself a pair starting with a string. Adding braces around such values can therefore change
    // their type.
    ojson risk_activities = ojson::array({
        {{"id", "a_single"},
         {"type", "single_choice"},
         {"prompt", "¿Qué limita la pérdida?"},
         {"options", option_list({"o1", "o2", "o3"})},
         {"correct_answer", "o2"},
         {"feedback_correct", "Bien visto."},
         {"explanation", "El stop fija la pérdida máxima."}},
        {{"id", "a_multi"},
         {"type", "multiple_choice"},
         {"prompt", "Elige las dos"},
         {"options", option_list({"m1", "m2", "m3", "m4"})},
         {"correct_answer", {"m1", "m3"}}},
        {{"id", "a_order"},
         {"type", "ordering"},
         {"prompt", "Ordena los pasos"},
         {"options", option_list({"s1", "s2", "s3", "s4"})},
         {"correct_answer", {"s1", "s2", "s3", "s4"}}},
        {{"id", "a_num"},
         {"type", "numeric"},
         {"prompt", "¿Cuántos lotes?"},
         {"correct_answer", 2.5},
         {"tolerance", 0.1}},
        {{"id", "a_optional"},
         {"type", "single_choice"},
         {"prompt", "Opcional"},
         {"options", option_list({"x", "y"})},
         {"correct_answer", "x"},
         {"required", false}},
    });
    // This lesson names no prerequisite, so a test can answer it first, and both f_sizing and
    // m_field wait for it. The extra braces around the heading and body matter: the inner pair
    // makes the object and the outer one the array, and without the outer one sections would be a
    // bare object.
    ojson risk = {{"id", "f_risk"},
                  {"title", "Riesgo por operación"},
                  {"summary", "Cuánto arriesgar"},
                  {"objectives", {"Fijar el riesgo"}},
                  {"sections", {{{"heading", "Idea"}, {"body", "Texto"}}}},
                  {"sources", {{{"label", "Fuente"}, {"url", "https://example.org/riesgo"}}}},
                  {"activities", risk_activities},
                  {"display_hint", "pasa tal cual"}};
    // The section is a plain string and the numeric answer is the text "10", where f_risk uses an
    // object and the number 2.5, so the valid sample covers both forms.
    ojson sizing = {
        {"id", "f_sizing"},
        {"title", "Tamaño de posición"},
        {"duration_minutes", 15},
        {"objectives", {"Calcular lotes"}},
        {"sections", {"Texto"}},
        {"prerequisite_lesson_ids", {"f_risk"}},
        {"activities", {{{"id", "b_num"}, {"type", "numeric"}, {"prompt", "Lotes"}, {"correct_answer", "10"}}}}};
    // Summary, duration and sources are left out here, which keeps a lesson with few fields among
    // the valid content.
    ojson candles = {{"id", "t_candles"},
                     {"title", "Velas"},
                     {"objectives", {"Leer velas"}},
                     {"sections", {"Texto"}},
                     {"activities",
                      {{{"id", "c_single"},
                        {"type", "single_choice"},
                        {"prompt", "¿Qué muestra una vela?"},
                        {"options", option_list({"c1", "c2"})},
                        {"correct_answer", "c1"}}}}};
    // The order values run against the array, with foundations first but numbered 1 and technical
    // second but numbered 0, so a test can tell the two orderings apart. f_planned has a status
    // and no lessons key at all.
    return {{"schema_version", 1},
            {"content_version", "2026.1"},
            {"academy", {{"title", "Academia"}}},
            {"courses",
             {{{"id", "foundations"},
               {"title", "Fundamentos"},
               {"order", 1},
               {"modules",
                {{{"id", "f_basics"}, {"title", "Bases"}, {"lessons", {risk, sizing}}},
                 {{"id", "f_planned"}, {"title", "Próximamente"}, {"status", "planned"}}}}},
              {{"id", "technical"},
               {"title", "Análisis técnico"},
               {"order", 0},
               {"modules", {{{"id", "t_intro"}, {"title", "Introducción"}, {"lessons", {candles}}}}}}}}};
}

// Several lists are deliberately out of their final order. The glossary starts with Stop loss
// although Gestión sorts before it, and m_field comes before m_final although their order values
// are 2 and 1. Tests that expect sorted output depend on this.
inline ojson sample_field_guide() {
    // References inside the guide have to agree as well: g_stop uses src_a from source_catalog,
    // and p_journal graduates through m_final, a campaign_final mission of the same course.
    // Removing or renaming one of these means changing the entry that points to it.
    return {
        {"schema_version", 1},
        {"content_version", "guide-1"},
        {"diagnostic",
         {{"title", "Diagnóstico"},
          {"questions",
           {{{"id", "q1"},
             {"course_id", "foundations"},
             {"type", "single_choice"},
             {"prompt", "P1"},
             {"options", option_list({"a", "b"})},
             {"correct_answer", "a"},
             {"explanation", "Porque a."}},
            {{"id", "q2"}, {"course_id", "foundations"}, {"type", "numeric"}, {"prompt", "P2"}, {"correct_answer", 1}},
            {{"id", "q3"},
             {"course_id", "technical"},
             {"type", "single_choice"},
             {"prompt", "P3"},
             {"options", option_list({"a", "b"})},
             {"correct_answer", "b"}}}}}},
        {"glossary",
         {{{"id", "g_stop"},
           {"term", "Stop loss"},
           {"definition", "Orden que cierra la posición para limitar Riesgos."},
           {"course_ids", {"foundations"}},
           {"source_ids", {"src_a"}},
           {"related_lesson_ids", {"f_risk"}}},
          {{"id", "g_gestion"},
           {"term", "Gestión"},
           {"definition", "Administración del capital."},
           {"course_ids", {"foundations"}},
           {"aliases", {"gestión del riesgo"}}},
          {{"id", "g_vela"},
           {"term", "Vela japonesa"},
           {"definition", "Representación del precio en un periodo."},
           {"course_ids", {"technical"}}}}},
        {"source_catalog", {{"src_a", {{"label", "Manual"}, {"url", "https://example.org/manual"}}}}},
        {"field_missions",
         {{{"id", "m_field"},
           {"title", "Misión de diario"},
           {"course_id", "foundations"},
           {"practice_route", "journal"},
           {"order", 2},
           {"prerequisite_lesson_ids", {"f_risk"}},
           {"tasks",
            {{{"id", "t1"},
              {"type", "single_choice"},
              {"prompt", "T1"},
              {"options", option_list({"a", "b"})},
              {"correct_answer", "a"}},
             {{"id", "t2"}, {"type", "numeric"}, {"prompt", "T2"}, {"correct_answer", 3}}}}},
          {{"id", "m_final"},
           {"title", "Graduación"},
           {"course_id", "foundations"},
           {"kind", "campaign_final"},
           {"practice_route", "replay"},
           {"icon", "🏁"},
           {"estimated_minutes", 12},
           {"order", 1},
           {"tasks", {{{"id", "t3"}, {"type", "numeric"}, {"prompt", "T3"}, {"correct_answer", 7}}}}}}},
        {"practical_projects",
         {{{"id", "p_journal"},
           {"title", "Documenta una operación"},
           {"summary", "Resumen"},
           {"instructions", "Instrucciones"},
           {"course_id", "foundations"},
           {"graduation_mission_id", "m_final"},
           {"evidence_kind", "journal_trade"},
           {"practice_route", "journal"},
           {"requirements", {"Operación cerrada con plan"}},
           {"reflection_prompts",
            {{"decision_review", "¿Qué decidiste?"},
             {"evidence_review", "¿Qué muestra?"},
             {"next_step", "¿Qué harás?"}}}}}}};
}

inline void write_json_file(const std::filesystem::path& path, const ojson& value) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a loader opens it. An existing file is replaced, which lets a test write a document
    // again.
    std::ofstream(path, std::ios::binary) << common::dump_pretty(value);
}

inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The text goes out as given, with no JSON step, so a test can store content that does not
    // parse.
    std::ofstream(path, std::ios::binary) << text;
}

// A content root under a temporary folder: <root>/es/catalog.json and field_guide.json.
struct ContentRoot {
    // Members are initialised in the order they are declared, and root needs tmp while folder
    // needs root, so these three lines must keep their order.
    TempDir tmp;
    std::filesystem::path root = tmp.path() / "content";
    std::filesystem::path folder = root / "es";

    void write_catalog(const ojson& catalog) { write_json_file(folder / learning::kCatalogFileName, catalog); }
    // AcademyFixture does not call this, so its service runs on the main catalogue alone.
    void write_advanced(const ojson& advanced) {
        write_json_file(folder / learning::kAdvancedCatalogFileName, advanced);
    }
    void write_guide(const ojson& guide) { write_json_file(folder / learning::kFieldGuideFileName, guide); }

    // Each call reads the files again and returns a new catalogue, so later writes do not alter
    // one already loaded. The "es" passed here has to match the last part of folder.
    learning::LearningCatalog catalog() const { return learning::LearningCatalog("es", root); }
    learning::LearningToolkit toolkit() const { return learning::LearningToolkit("es", root); }
};

// The service over the sample content and a learning.db in its own folder.
struct AcademyFixture {
    // content comes first because learning_root is built from its temporary path. Destruction runs
    // in reverse, so the service and the store go before the folder object they work in.
    ContentRoot content;
    std::filesystem::path learning_root = content.tmp.path() / "learning";
    std::shared_ptr<learning::LearningStore> store;
    std::unique_ptr<learning::LearningService> service;

    explicit AcademyFixture(const ojson& catalog = sample_catalog(), const ojson& guide = sample_field_guide()) {
        // Both files must exist before the service is built below, since content.catalog() and
        // content.toolkit() read them at that point. The store is shared with the service so that
        // a test can look at the stored rows directly.
        content.write_catalog(catalog);
        content.write_guide(guide);
        store = std::make_shared<learning::LearningStore>(learning_root);
        service = std::make_unique<learning::LearningService>(
            std::make_shared<const learning::LearningCatalog>(content.catalog()), store,
            std::make_shared<const learning::LearningToolkit>(content.toolkit()));
    }

    // Masters a lesson of the sample catalogue by answering each of its required activities.
    void master_f_risk() {
        // a_optional is left out because its required flag is false, so these four answers are
        // enough to master the lesson.
        service->submit_attempt("a_single", "o2");
        service->submit_attempt("a_multi", ojson::array({"m1", "m3"}));
        service->submit_attempt("a_order", ojson::array({"s1", "s2", "s3", "s4"}));
        service->submit_attempt("a_num", 2.5);
    }
};

// The message of the LearningCatalogError that `load` throws, or "" when it throws none.
inline std::string catalog_error_of(const std::function<void()>& load) {
    try {
        // Only LearningCatalogError is caught. Any other exception leaves this function and fails
        // the test instead of passing for a content message.
        load();
    } catch (const learning::LearningCatalogError& e) {
        return e.what();
    }
    return "";
}

}  // namespace corvane::testing
